/*
 * Finds the SSH agent's socket by trying three sources in turn and stopping at the first that
 * gives a path: the service's own SSH_AUTH_SOCK, then the user session's environment as systemctl
 * lists it, then a fixed list of socket names in the runtime folder. Any failure along the way,
 * from a tool that will not start to a missing file, becomes nullopt rather than an error, so the
 * next source is tried.
 */
#include "services/processes/SSHAgentSocketLocator.h"

#include "platform/ipc/GlibPtr.h"
#include "platform/values/UnicodeText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace wendar {

namespace {

const char* const agentVariable = "SSH_AUTH_SOCK";

// $'...' as systemctl writes it: C escapes inside single quotes.
std::string unquoted(const std::string& value) {
    // The check needs at least three characters so that "$'" and the closing quote are distinct;
    // $'a\tb' gives the body a\tb, and anything not wrapped this way comes back unchanged.
    if (value.size() < 3 || value.compare(0, 2, "$'") != 0 || value.back() != '\'') {
        return value;
    }
    std::string body = value.substr(2, value.size() - 3);
    // g_strcompress turns the C escapes into their characters, so the body a\tb becomes "a", a
    // real tab, "b".
    ipc::GlibPtr<char> decoded(g_strcompress(body.c_str()));
    return decoded.get();
}

std::optional<std::string> fromSessionEnvironment() {
    const char* argv[] = {"systemctl", "--user", "show-environment", nullptr};
    GError* error = nullptr;
    // Only standard output is piped and standard error is discarded; failing to start, failing to
    // read, a signalled exit or a non-zero status all give nullopt.
    ipc::GlibPtr<GSubprocess> process(g_subprocess_newv(
        argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error));
    if (!process) {
        g_error_free(error);
        return std::nullopt;
    }
    GBytes* out = nullptr;
    // This blocks until the tool has exited and its output has been read in full.
    if (!g_subprocess_communicate(process.get(), nullptr, nullptr, &out, nullptr, &error)) {
        g_error_free(error);
        return std::nullopt;
    }
    // The output is taken over before the exit status is checked, so it is released on every
    // return.
    ipc::GlibPtr<GBytes> output(out);
    if (!g_subprocess_get_if_exited(process.get()) || g_subprocess_get_exit_status(process.get()) != 0 || !out) {
        return std::nullopt;
    }
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(output.get(), &size));
    // The bytes need not end in a zero byte, so the string is built from the explicit size; a null
    // data pointer becomes an empty string.
    return SSHAgentSocketLocator::agentSocketFromEnvironmentListing(std::string(data ? data : "", size));
}

std::optional<std::string> fromRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or empty XDG_RUNTIME_DIR falls back to "/run/user/<uid>", for example
    // "/run/user/1000" for uid 1000.
    std::string folder = runtime && *runtime ? runtime : "/run/user/" + std::to_string(getuid());
    // The order decides the winner; stat follows links, so a link to a socket counts.
    for (const char* name : {"openssh_agent", "ssh-agent.socket", "keyring/ssh", "gcr/ssh", "gnupg/S.gpg-agent.ssh"}) {
        std::string path = folder + "/" + name;
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return path;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> SSHAgentSocketLocator::agentSocketFromEnvironmentListing(const std::string& listing) {
    const std::string prefix = std::string(agentVariable) + "=";
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // The prefix includes "=", so "SSH_AUTH_SOCK_X=" never matches; the first matching line
        // decides, and if its value is empty the result is nullopt even when later lines match.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            // Trimming comes after unquoting, so whitespace decoded from escapes at either end is
            // removed too.
            std::string value = trimmingWhitespaceAndNewlines(unquoted(line.substr(prefix.size())));
            if (value.empty()) {
                return std::nullopt;
            }
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> SSHAgentSocketLocator::find() {
    // This value is returned untrimmed and unchecked.
    if (const char* own = std::getenv(agentVariable); own && *own) {
        return std::string(own);
    }
    if (auto fromSession = fromSessionEnvironment()) {
        return fromSession;
    }
    return fromRuntimeFolder();
}

} // namespace wendar
