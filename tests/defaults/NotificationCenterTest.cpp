/*
 * Tests how a notification center delivers posts to observers. Posts from any thread reach
 * observers on the main dispatch queue, and a post made while the main queue runs calls its
 * observers before it returns. Observers filter by name and, when given one, by sender object;
 * removal by token also drops posts already queued; callbacks may remove observers and post again.
 * Tests that post off the main queue pump it with drainMain or DispatchQueue::runMainUntil before
 * checking results.
 */
#include "platform/defaults/NotificationCenter.h"

#include "platform/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace wendar {
namespace {

// Runs the main queue until everything posted before this call has been delivered:
// a marker notification posted now arrives after them.
void drainMain(NotificationCenter& center) {
    // The marker observer is added after the earlier posts were queued, so only the marker post
    // can set this flag.
    bool marked = false;
    const auto token = center.addObserver("marker", nullptr, [&](const Notification&) { marked = true; });
    center.post("marker");
    // ASSERT_TRUE fails the calling test if runMainUntil reports that the marker never arrived.
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return marked; }));
    // Removing the marker keeps later drains from calling a callback that captures this frame's
    // local after the frame is gone.
    center.removeObserver(token);
}

TEST(NotificationCenterTest, PostsFromOtherThreadsArriveOnTheMainQueue) {
    NotificationCenter center;
    std::vector<std::string> received;
    // Both flags start true and are only ever ANDed, so one delivery off the main queue or off the
    // test's thread leaves them false.
    bool onMain = true;
    const auto mainThread = std::this_thread::get_id();
    bool onMainThread = true;
    center.addObserver("Changed", nullptr, [&](const Notification& n) {
        received.push_back(n.name);
        onMain = onMain && DispatchQueue::main().isCurrent();
        onMainThread = onMainThread && std::this_thread::get_id() == mainThread;
    });

    // A raw thread and a dispatch queue's sync call are the two off-main posting paths, and both
    // finish before anything is checked.
    std::thread([&] { center.post("Changed"); }).join();
    {
        DispatchQueue worker("notification-test");
        worker.sync([&] { center.post("Changed"); });
    }
    EXPECT_TRUE(received.empty()) << "delivered before the main queue ran";
    // Pumping the main queue must deliver exactly the two queued posts, one from each path.
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return received.size() == 2; }));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(onMainThread);
}

TEST(NotificationCenterTest, APostOnTheMainQueueDeliversBeforeItReturns) {
    NotificationCenter center;
    int calls = 0;
    center.addObserver("Changed", nullptr, [&](const Notification&) { ++calls; });
    bool checked = false;
    // The post is made from inside a main-queue block so it counts as on the main queue, and calls
    // must already be 1 on the next line with no pumping in between.
    DispatchQueue::main().async([&] {
        center.post("Changed");
        EXPECT_EQ(calls, 1);
        checked = true;
    });
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return checked; }));
}

TEST(NotificationCenterTest, ObserversGetTheirNameAndObjectOnly) {
    NotificationCenter center;
    int senderA = 0, senderB = 0;
    std::vector<std::string> anyObject, onlyA;
    std::optional<NotificationUserInfo> seenInfo;
    // A nullptr object observes "Changed" from any sender, including posts with no object at all.
    center.addObserver("Changed", nullptr, [&](const Notification& n) {
        anyObject.push_back(n.object == &senderA ? "A" : n.object == &senderB ? "B" : "none");
    });
    // This observer sees only posts whose object is &senderA, so of the four posts it gets just
    // the first.
    center.addObserver("Changed", &senderA, [&](const Notification& n) {
        onlyA.push_back("A");
        seenInfo = n.userInfo;
    });

    center.post("Changed", &senderA, NotificationUserInfo{{"count", 3}});
    center.post("Changed", &senderB);
    center.post("Changed");
    // A post under another name must reach neither observer, even though its object matches.
    center.post("Other", &senderA);
    drainMain(center);

    EXPECT_EQ(anyObject, (std::vector<std::string>{"A", "B", "none"}));
    EXPECT_EQ(onlyA, std::vector<std::string>{"A"});
    ASSERT_TRUE(seenInfo);
    // userInfo holds std::any values, so the stored int 3 is read back with any_cast<int>.
    EXPECT_EQ(std::any_cast<int>(seenInfo->at("count")), 3);
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalledEvenForQueuedPosts) {
    NotificationCenter center;
    int calls = 0;
    const auto token = center.addObserver("Changed", nullptr, [&](const Notification&) { ++calls; });
    center.post("Changed"); // queued: this thread is not running the main queue
    // Removing before the main queue runs means the already queued post must be dropped at
    // delivery, not just later posts.
    center.removeObserver(token);
    center.removeObserver(token); // twice is harmless
    center.post("Changed");
    drainMain(center);
    EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, CallbacksMayRemoveObserversAndPostAgain) {
    NotificationCenter center;
    std::vector<std::string> calls;
    // Both tokens are declared before the lambdas so the first callback can capture later by
    // reference and see it once it is assigned below.
    NotificationObserverToken self, later;
    self = center.addObserver("Changed", nullptr, [&](const Notification&) {
        calls.push_back("self");
        center.removeObserver(self);
        center.removeObserver(later);
        center.post("Nested");
    });
    later = center.addObserver("Changed", nullptr, [&](const Notification&) { calls.push_back("later"); });
    center.addObserver("Nested", nullptr, [&](const Notification&) { calls.push_back("nested"); });

    bool done = false;
    DispatchQueue::main().async([&] {
        // Both posts run on the main queue, so delivery is immediate. The first calls self, which
        // removes both Changed observers before later runs and posts Nested. The second finds no
        // Changed observer left, giving {self, nested}.
        center.post("Changed");
        center.post("Changed");
        done = true;
    });
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return done; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "nested"}));
}

TEST(NotificationCenterTest, TheDefaultCenterIsShared) {
    // Two calls return the same address, so defaultCenter hands out one shared instance.
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    std::atomic<int> calls = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver("Shared", nullptr,
                                                                       [&](const Notification&) { ++calls; });
    NotificationCenter::defaultCenter().post("Shared");
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return calls == 1; }));
    // Removing the token keeps the shared center from calling into this finished test's locals
    // later.
    NotificationCenter::defaultCenter().removeObserver(token);
}

} // namespace
} // namespace wendar
