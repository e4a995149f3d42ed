// The "key value" lines of "ssh -G" output, shared by the processes service and KestroSSH.

#include "shared/sshconfig/SSHConfigOutputLines.h"

#include <gtest/gtest.h>

namespace wendar {
namespace {

// Keys come out lowercased, as "User Dev" gives "user". The value keeps everything after the first
// space, spaces included, and any line with no space, an empty value, or only a tab is dropped.
TEST(SSHConfigOutputLinesTest, CutsLinesAtEveryNewlineAndKeysAtTheFirstSpace) {
    struct Case {
        std::string_view name;
        std::string output;
        std::vector<SSHConfigOutputLine> lines;
    };
    const Case cases[] = {
        {"plain", "hostname h\nUser Dev\n", {{"hostname", "h"}, {"user", "Dev"}}},
        {"value kept as printed", "userknownhostsfile  a b \n", {{"userknownhostsfile", " a b "}}},
        {"leading spaces skipped", "   port 22", {{"port", "22"}}},
        {"no value, no space, empty", "forwardagent\nuser \n\n", {}},
        {"CR LF", "hostname h\r\nuser u\r\n", {{"hostname", "h"}, {"user", "u"}}},
        {"VT, FF and NEL", "a 1\vb 2\fc 3\u0085d 4", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"line and paragraph separators", "a 1\u2028b 2\u2029c 3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"tab is no separator", "a\t1\n", {}},
    };
    // Streaming the case name after the check identifies which case failed.
    for (const auto& c : cases) {
        EXPECT_EQ(sshConfigOutputLines(c.output), c.lines) << c.name;
    }
}

} // namespace
} // namespace wendar
