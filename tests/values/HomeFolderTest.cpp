/*
 * Tests tilde expansion and the home folder lookup, with HOME set or unset only for the duration
 * of each test.
 */
#include "platform/values/HomeFolder.h"

#include "tests/support/ScopedEnvironmentVariable.h"

#include <gtest/gtest.h>

#include <pwd.h>

namespace wendar {
namespace {

TEST(HomeFolderTest, ExpandsALeadingTilde) {
    test::ScopedEnvironmentVariable home("HOME", "/home/tester");
    const struct passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    const std::string rootHome = root->pw_dir;

    // Only a leading tilde expands. On its own or before a slash it becomes HOME; before a user
    // name it becomes that user's passwd home. An unknown user, a tilde later in the path and
    // empty text stay unchanged.
    const std::pair<std::string_view, std::string> cases[] = {
        {"~", "/home/tester"},
        {"~/repo", "/home/tester/repo"},
        {"~root/x", rootHome + "/x"},
        {"~no-such-user-here/x", "~no-such-user-here/x"},
        {"/abs/~/x", "/abs/~/x"},
        {"repo", "repo"},
        {"", ""},
    };
    for (const auto& [path, expanded] : cases) {
        EXPECT_EQ(expandingTildeInPath(path), expanded) << path;
    }
}

TEST(HomeFolderTest, FallsBackToThePasswordDatabase) {
    // With HOME unset, homeDirectory must equal the passwd entry for the current uid.
    test::ScopedEnvironmentVariable home("HOME", std::nullopt);
    const struct passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(homeDirectory(), me->pw_dir);
}

} // namespace
} // namespace wendar
