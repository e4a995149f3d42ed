/*
 * Checks that SafeDispatchSource keeps a timer source's suspend count balanced. A source wrapped
 * without being resumed is resumed before it is cancelled when the wrapper is released. Repeated
 * resume, suspend or cancel calls change the source only once each.
 */
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/SafeDispatchSource.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;

TEST(SafeDispatchSource, ReleasingANeverResumedSourceResumesThenCancelsIt) {
    auto source = DispatchSource::makeTimer(1000ms, DispatchQueue::main());
    {
        SafeDispatchSource safe(source, false);
        // Made with false, the wrapper leaves the timer at a suspend count of one until it is
        // released.
        EXPECT_EQ(source->suspendCount(), 1);
    }
    EXPECT_TRUE(source->isCancelled());
    EXPECT_EQ(source->suspendCount(), 0);
}

TEST(SafeDispatchSource, ResumeSuspendFollowTheFlagAndCancelHappensOnce) {
    auto source = DispatchSource::makeTimer(1000ms, DispatchQueue::main());
    int cancels = 0;
    source->setCancelHandler([&] { cancels++; });
    SafeDispatchSource safe(source, false);
    safe.resume();
    safe.resume();
    EXPECT_EQ(source->suspendCount(), 0);
    EXPECT_TRUE(safe.isResumed());
    safe.suspend();
    safe.suspend();
    EXPECT_EQ(source->suspendCount(), 1);
    // The second cancel must not queue a second cancel handler, which the count of one below
    // confirms.
    safe.cancel();
    safe.cancel();
    EXPECT_TRUE(safe.isCancelled());
    EXPECT_TRUE(safe.isResumed());
    DispatchQueue::runMainUntil([&] { return cancels > 0; }, 1s);
    // A further 20 ms of main-queue running gives a wrongly queued second handler time to run
    // before the count is checked.
    DispatchQueue::runMainUntil([] { return false; }, 20ms);
    EXPECT_EQ(cancels, 1);
}
