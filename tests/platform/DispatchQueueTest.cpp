/*
 * Checks DispatchQueue. A named queue runs async items one at a time, in the order they were
 * queued, on a single thread other than the caller's. A sync call from the queue's own thread runs
 * inline and passes exceptions on. Work on the main queue runs only while runMainUntil iterates
 * the main loop, with delayed items after immediate ones. Destroying a queue runs the items still
 * pending.
 */
#include "platform/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace wendar;
using namespace std::chrono_literals;

TEST(DispatchQueue, SerialQueueRunsItemsInOrderOnOneOtherThread) {
    DispatchQueue queue("test.serial");
    std::vector<int> order;
    std::thread::id worker;
    bool sameThread = true;
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            if (i == 0) {
                worker = std::this_thread::get_id();
            } else if (worker != std::this_thread::get_id()) {
                sameThread = false;
            }
            EXPECT_TRUE(queue.isCurrent());
            order.push_back(i);
        });
    }
    // The empty sync returns only after the 200 items queued before it have run, so order can then
    // be read from this thread.
    queue.sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_TRUE(sameThread);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_FALSE(queue.isCurrent());
}

TEST(DispatchQueue, SyncOnItselfRunsInlineAndPassesExceptions) {
    DispatchQueue queue("test.sync");
    int value = 0;
    // The inner sync is called from the queue's own thread, and it runs inline there.
    queue.sync([&] { queue.sync([&] { value = 42; }); });
    EXPECT_EQ(value, 42);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(DispatchQueue, MainQueueRunsWhileTheMainLoopIsIterated) {
    std::vector<int> order;
    DispatchQueue queue("test.hop");
    queue.async([&] { DispatchQueue::main().async([&] { order.push_back(1); }); });
    DispatchQueue::main().asyncAfter(30ms, [&] { order.push_back(3); });
    DispatchQueue::main().async([&] { order.push_back(2); });
    // Nothing queued on main runs until the main loop is iterated.
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return order.size() == 3; }, 5s));
    // The 30 ms delay places item 3 after item 1, even though item 1 reaches main by way of the
    // other queue.
    EXPECT_EQ(order.back(), 3);
    // runMainUntil returns false when the timeout passes without the predicate becoming true.
    EXPECT_FALSE(DispatchQueue::runMainUntil([] { return false; }, 20ms));
}

TEST(DispatchQueue, DestructorRunsQueuedWork) {
    std::atomic<int> ran{0};
    {
        DispatchQueue queue("test.drain");
        for (int i = 0; i < 50; ++i) {
            queue.async([&] { ran++; });
        }
    }
    // The destructor ran all 50 queued items rather than dropping them.
    EXPECT_EQ(ran.load(), 50);
}
