/*
 * Turns the output of "ssh -G" into the GetSSHConfig dictionary. A failed run or output that is
 * not UTF-8 is rejected first; the key/value lines are then walked, keeping the last hostname,
 * port and user, every identity file, and the first known-hosts file. Tilde expansion and the
 * existence check come only through the two injected functions.
 */
#include "services/processes/SSHConfigOutputParser.h"

#include "services/processes/KestroProcessesError.h"
#include "shared/sshconfig/SSHConfigOutputLines.h"

#include <glib.h>

#include <charconv>
#include <optional>
#include <vector>

namespace wendar {

namespace {

// The port used when no port line appears or its value cannot be read.
constexpr std::int32_t defaultPort = 22;

bool isUtf8(const std::string& text) { return g_utf8_validate(text.data(), gssize(text.size()), nullptr); }

// Only spaces separate words, not tabs: "  ~/a ~/b" gives "~/a", and an empty or all-space value
// gives nullopt.
std::optional<std::string> firstWord(const std::string& value) {
    auto start = value.find_first_not_of(' ');
    if (start == std::string::npos) {
        return std::nullopt;
    }
    auto end = value.find(' ', start);
    return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

SSHConfigOutputParser::SSHConfigOutputParser(std::function<std::string(const std::string&)> expandTilde,
                                             std::function<bool(const std::string&)> exists)
    : expandTilde_(std::move(expandTilde)), exists_(std::move(exists)) {}

// Examples: "+22" gives 22, "-1" gives -1, and "", "+", "2x" or "0x16" give 22.
std::int32_t SSHConfigOutputParser::portValue(const std::string& value) {
    std::string_view digits = value;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return defaultPort;
    }
    // Read with its sign so that the lowest 32-bit value fits.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int32_t port = 0;
    auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), port);
    // Out-of-range values fall back as well: "2147483648" gives 22, while "-2147483648" parses.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) {
        return defaultPort;
    }
    return port;
}

ipc::Dictionary SSHConfigOutputParser::parse(const ToolResult& result) const {
    // A tool killed by a signal arrives here too, since its status holds the signal's number.
    if (result.terminationStatus != 0) {
        // The tool's own words, trailing newline and all.
        throw KestroProcessesError::error(result.terminationStatus,
                                          isUtf8(result.standardError) ? result.standardError : "Unknown error");
    }
    if (!isUtf8(result.standardOutput)) {
        throw KestroProcessesError::error(-1, "Failed to parse SSH config output");
    }

    std::optional<std::string> hostname;
    // The port stays 22 unless a port line overrides it; a later port line replaces an earlier
    // one.
    std::int32_t port = defaultPort;
    std::optional<std::string> user;
    std::vector<std::string> identityFiles;
    std::optional<std::string> knownHostsFile;
    for (const auto& [key, value] : sshConfigOutputLines(result.standardOutput)) {
        if (key == "hostname") {
            hostname = value;
        } else if (key == "port") {
            port = portValue(value);
        } else if (key == "user") {
            user = value;
        } else if (key == "identityfile") {
            // Every identityfile line is kept, in order, each one tilde-expanded.
            identityFiles.push_back(expandTilde_(value));
        } else if (key == "userknownhostsfile") {
            // Only the first userknownhostsfile line counts, and only its first word; later lines
            // are ignored.
            if (!knownHostsFile) {
                if (auto first = firstWord(value)) {
                    knownHostsFile = expandTilde_(*first);
                }
            }
        }
    }
    // Port is not required because it always has a value.
    if (!hostname || !user) {
        throw KestroProcessesError::error(-2, "Missing required SSH config fields");
    }

    ipc::Value existingIdentityFile;
    // The first listed path that exists_ accepts becomes existingIdentityFile; when none does, it
    // stays the default ipc::Value.
    for (const auto& path : identityFiles) {
        if (exists_(path)) {
            existingIdentityFile = path;
            break;
        }
    }
    return ipc::Dictionary{
        {"hostname", *hostname},
        {"port", port},
        {"user", *user},
        {"identityFiles", identityFiles},
        {"existingIdentityFile", existingIdentityFile},
        {"knownHostsFile", ipc::Value(knownHostsFile)},
    };
}

} // namespace wendar
