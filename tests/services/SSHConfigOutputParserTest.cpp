// Reading the SSH tool's "-G" output into GetSSHConfig's reply, on text.

#include "services/processes/SSHConfigOutputParser.h"
#include "tests/support/ThrownError.h"

#include <gtest/gtest.h>

#include <set>

using namespace wendar;
using ipc::IpcError;
using ipc::Value;
using wendar::test::thrownError;

namespace {

// Tests that SSHConfigOutputParser turns the tool's "-G" text into a reply of six entries, or into
// an IpcError, without running the tool. Each parse gets its own parser built from a fixed tilde
// expander and an existence check backed by a chosen set of paths, so the results depend on
// nothing outside the test. A successful parse is fed an exit status of 0 and empty error output.
// Failures are given a whole ToolResult so the exit status and error output can vary too.
const std::string home = "/home/u";

// Expands only "~" and "~/..." to home and "~other/..." to "/home/other/...", so a test can tell
// which rule applied. For example, "~other/.ssh/id" keeps the substring from index 6, "/.ssh/id",
// and becomes "/home/other/.ssh/id". A bare "~other" comes back unchanged.
std::string expand(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0) {
        return home + path.substr(1);
    }
    if (path.rfind("~other/", 0) == 0) {
        return "/home/other" + path.substr(6);
    }
    return path;
}

// A path counts as existing only if it is in existing, which is empty by default. With no set
// given, existingIdentityFile stays empty.
ipc::Dictionary parse(const std::string& output, std::set<std::string> existing = {}) {
    SSHConfigOutputParser parser(expand, [existing](const std::string& path) { return existing.count(path) > 0; });
    return parser.parse({0, output, ""});
}

// No path exists here, since the failure cases never reach the identity file choice.
IpcError parseError(const SSHConfigOutputParser::ToolResult& result) {
    SSHConfigOutputParser parser(expand, [](const std::string&) { return false; });
    return thrownError([&] { parser.parse(result); }, IpcError("", 0, ""), "parsed without error");
}

// The smallest output that passes the required fields check, so each value case changes one line
// and still gets a full reply.
const std::string required = "hostname h\nuser u\n";

} // namespace

// Both identity files come back in order, but only id_rsa is in the existing set, so it becomes
// existingIdentityFile. Only the first path of the known hosts line is kept, and forwardagent adds
// no entry.
TEST(SSHConfigOutputParser, FullOutputGivesTheSixEntries) {
    std::string output = "hostname devbox\n"
                         "user dev\n"
                         "port 2222\n"
                         "identityfile ~/.ssh/id_ed25519\n"
                         "identityfile ~/.ssh/id_rsa\n"
                         "userknownhostsfile ~/.ssh/known_hosts ~/.ssh/known_hosts2\n"
                         "forwardagent no\n";
    ipc::Dictionary expected{
        {"hostname", "devbox"},
        {"port", std::int32_t(2222)},
        {"user", "dev"},
        {"identityFiles", std::vector<std::string>{home + "/.ssh/id_ed25519", home + "/.ssh/id_rsa"}},
        {"existingIdentityFile", home + "/.ssh/id_rsa"},
        {"knownHostsFile", home + "/.ssh/known_hosts"},
    };
    EXPECT_EQ(parse(output, {home + "/.ssh/id_rsa"}), expected);
}

// The port is stored as a signed 32-bit value and falls back to 22 when the line is missing or the
// text after "port " does not parse. 70000 is kept, so no 65535 limit is applied. 4294967296
// overflows and gives 22. "22x" and a bare sign give 22. With two spaces, the value starts with a
// space and also gives 22. Hostname, user and port take their last line, but the known hosts file
// takes its first line and splits on runs of spaces. The final cases show that only spaces split
// key from value, and that carriage returns and U+2028 and U+2029 end lines.
TEST(SSHConfigOutputParser, LinesAndValues) {
    struct Case {
        const char* what;
        std::string output;
        const char* key;
        Value expected;
    } cases[] = {
        {"key case is ignored", "HostName DevBox\nUSER u\n", "hostname", "DevBox"},
        {"PORT in capitals", required + "PORT 2200\n", "port", std::int32_t(2200)},
        {"port fits 32 bits", required + "port 70000\n", "port", std::int32_t(70000)},
        {"port beyond 32 bits", required + "port 4294967296\n", "port", std::int32_t(22)},
        {"port with letters", required + "port 22x\n", "port", std::int32_t(22)},
        {"port with plus", required + "port +2200\n", "port", std::int32_t(2200)},
        {"negative port", required + "port -5\n", "port", std::int32_t(-5)},
        {"lowest 32-bit port", required + "port -2147483648\n", "port", std::int32_t(-2147483648LL)},
        {"sign alone", required + "port +\n", "port", std::int32_t(22)},
        {"two spaces before the port", required + "port  2200\n", "port", std::int32_t(22)},
        {"last port counts", required + "port 1\nport 2\n", "port", std::int32_t(2)},
        {"no port line", required, "port", std::int32_t(22)},
        {"second hostname counts", "hostname a\nhostname b\nuser u\n", "hostname", "b"},
        {"second user counts", "hostname h\nuser a\nuser b\n", "user", "b"},
        {"first known hosts line counts",
         required + "userknownhostsfile /a /b\nuserknownhostsfile /c\n", "knownHostsFile", "/a"},
        {"known hosts after leading spaces", required + "userknownhostsfile   ~/k  /b\n", "knownHostsFile",
         home + "/k"},
        {"known hosts of only spaces", required + "userknownhostsfile  \n", "knownHostsFile", Value()},
        {"no known hosts line", required, "knownHostsFile", Value()},
        {"tilde of another user", required + "identityfile ~other/.ssh/id\n", "identityFiles",
         std::vector<std::string>{"/home/other/.ssh/id"}},
        {"duplicates kept", required + "identityfile /k\nidentityfile /k\n", "identityFiles",
         std::vector<std::string>{"/k", "/k"}},
        {"no identity file line", required, "identityFiles", ipc::Array{}},
        {"no identity file exists", required + "identityfile /k\n", "existingIdentityFile", Value()},
        {"leading spaces before the key", "   hostname spaced\nuser u\n", "hostname", "spaced"},
        {"value keeps inner spaces", "hostname h\nuser a b  c\n", "user", "a b  c"},
        {"tab is no separator", "hostname\th\nhostname x\nuser u\n", "hostname", "x"},
        {"carriage returns", "hostname h\r\nuser u\r\n", "user", "u"},
        {"unicode line separator", "hostname h\u2028user u\u2029", "user", "u"},
        {"key alone is skipped", "hostname\nhostname h\nuser u\nport\n", "port", std::int32_t(22)},
    };
    for (const auto& c : cases) {
        ipc::Dictionary reply = parse(c.output);
        // Every successful reply has all six keys, even when values are empty, so a missing line
        // never removes a key.
        EXPECT_EQ(reply.size(), 6u) << c.what;
        EXPECT_EQ(reply.at(c.key), c.expected) << c.what;
    }
}

// A non-zero exit status becomes the error code, and the error output becomes the description
// unless it is not UTF-8. Standard output is then ignored. With status 0, output that is not UTF-8
// gives -1, and output lacking hostname or user gives -2.
TEST(SSHConfigOutputParser, Failures) {
    struct Case {
        const char* what;
        SSHConfigOutputParser::ToolResult result;
        IpcError expected;
    } cases[] = {
        {"tool failed", {255, "ignored", "ssh: Could not resolve hostname x\n"},
         {"KestroProcesses", 255, "ssh: Could not resolve hostname x\n"}},
        {"tool failed silently", {1, "", ""}, {"KestroProcesses", 1, ""}},
        {"error output not UTF-8", {255, "", "bad \xff byte"}, {"KestroProcesses", 255, "Unknown error"}},
        {"output not UTF-8", {0, "hostname \xc3\x28\nuser u\n", ""},
         {"KestroProcesses", -1, "Failed to parse SSH config output"}},
        {"empty output", {0, "", ""}, {"KestroProcesses", -2, "Missing required SSH config fields"}},
        {"no user", {0, "hostname h\n", ""}, {"KestroProcesses", -2, "Missing required SSH config fields"}},
        {"no hostname", {0, "user u\n", ""}, {"KestroProcesses", -2, "Missing required SSH config fields"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseError(c.result), c.expected) << c.what;
    }
}
