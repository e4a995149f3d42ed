/*
 * Checks LogSubscriptions, which records the backend each page follows and answers every follow
 * call with a Change that names a log stream to stop, one to start, or neither. The helper
 * agentLines turns a Change into the agent lines a session would send. The tests then compare
 * those lines, followsAnother and the followed backends against expected values after each call.
 * The steps in one test share a single LogSubscriptions, so each expectation depends on the calls
 * before it.
 */
#include "app/session/LogSubscriptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace wendar;

namespace {

// What a change asks of the agent, as the lines the session would send.
std::vector<std::string> agentLines(const LogSubscriptions::Change& change) {
    std::vector<std::string> lines;
    // The unsubscribe line comes before the subscribe line, so a page that leaves the last
    // follower of one backend for another gives a release then a request, as in the step where the
    // last api page moves to web.
    if (change.stopStreaming) {
        lines.push_back("LOG_UNSUBSCRIBE " + *change.stopStreaming);
    }
    if (change.startStreaming) {
        lines.push_back("LOG_SUBSCRIBE " + *change.startStreaming);
    }
    return lines;
}

} // namespace

TEST(LogSubscriptions, TheAgentIsAskedWithTheFirstFollowerAndReleasedWithTheLast) {
    struct Step {
        const char* what;
        const char* page;
        std::optional<std::string> backend;
        std::vector<std::string> sent;
        bool followsAnother;
        std::vector<std::string> followed; // afterwards
    };
    // In this table followsAnother is true only where the page takes up a backend other than the
    // one it had; asking again for the same backend or following nothing gives false.
    const Step steps[] = {
        {"a page shows nothing yet", "page-1", std::nullopt, {}, false, {}},
        {"the first page follows web", "page-1", "web", {"LOG_SUBSCRIBE web"}, true, {"web"}},
        {"a second page follows web", "page-2", "web", {}, true, {"web"}},
        {"the same page asks again", "page-2", "web", {}, false, {"web"}},
        {"one page moves to api", "page-2", "api", {"LOG_SUBSCRIBE api"}, true, {"api", "web"}},
        {"the last follower of web moves to api", "page-1", "api", {"LOG_UNSUBSCRIBE web"}, true, {"api"}},
        {"one of two api pages leaves", "page-1", std::nullopt, {}, false, {"api"}},
        {"the last api page moves to web",
         "page-2",
         "web",
         {"LOG_UNSUBSCRIBE api", "LOG_SUBSCRIBE web"},
         true,
         {"web"}},
        {"the last page leaves", "page-2", std::nullopt, {"LOG_UNSUBSCRIBE web"}, false, {}},
        {"a page that follows nothing leaves again", "page-2", std::nullopt, {}, false, {}},
    };
    LogSubscriptions subscriptions;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const LogSubscriptions::Change change = subscriptions.follow(step.page, step.backend);
        EXPECT_EQ(agentLines(change), step.sent);
        EXPECT_EQ(change.followsAnother, step.followsAnother);
        // The expected lists are in alphabetical order, e.g. {"api", "web"} while page-2 follows
        // api and page-1 still follows web.
        EXPECT_EQ(subscriptions.followedBackends(), step.followed);
        EXPECT_EQ(subscriptions.empty(), step.followed.empty());
    }
}

TEST(LogSubscriptions, FollowersAreCountedPerBackend) {
    LogSubscriptions subscriptions;
    subscriptions.follow("page-1", "web");
    subscriptions.follow("page-2", "web");
    subscriptions.follow("page-3", "api");
    EXPECT_EQ(subscriptions.followerCount("web"), 2);
    EXPECT_EQ(subscriptions.followerCount("api"), 1);
    // A backend that no page follows counts 0 rather than failing.
    EXPECT_EQ(subscriptions.followerCount("db"), 0);
}

TEST(LogSubscriptions, ClearingEndsEveryStreamOnceAndForgetsThePages) {
    LogSubscriptions subscriptions;
    subscriptions.follow("page-1", "web");
    subscriptions.follow("page-2", "web");
    subscriptions.follow("page-3", "api");
    // web appears once although two pages followed it: clear returns each backend stream to end,
    // not each page.
    EXPECT_EQ(subscriptions.clear(), (std::vector<std::string>{"api", "web"}));
    EXPECT_TRUE(subscriptions.empty());
    EXPECT_TRUE(subscriptions.clear().empty());
    // A page that followed before the clear starts afresh: its old backend is not released again.
    EXPECT_EQ(agentLines(subscriptions.follow("page-1", "api")),
              (std::vector<std::string>{"LOG_SUBSCRIBE api"}));
}
