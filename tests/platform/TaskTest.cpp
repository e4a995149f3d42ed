/*
 * Checks the coroutine Task type and its helpers. A Task runs only when awaited or handed to
 * blockOn or spawn, and a thrown exception reaches whoever awaits it. onQueue runs work on another
 * queue and brings the coroutine back to the main queue, and withContinuation lets callback code
 * resume a waiting task exactly once. sleepFor with a stop token ends either when its time passes
 * or when a stop is requested, and its timer must not touch the task afterwards.
 */
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

// Writes to the log only when its body runs, so the log shows where outer hands control to it.
Task<int> answer(std::vector<std::string>& log) {
    log.push_back("answer");
    co_return 42;
}

// The throw comes after an await rather than at the task's start, so it must travel through a
// suspended coroutine to the caller.
Task<int> failing() {
    co_await resumeOnMain();
    throw std::runtime_error("failed on purpose");
}

Task<std::string> outer(std::vector<std::string>& log) {
    log.push_back("outer begins");
    int value = co_await answer(log);
    log.push_back("outer resumes");
    co_return std::to_string(value);
}

} // namespace

TEST(Task, IsLazyAndRunsInOrder) {
    std::vector<std::string> log;
    auto task = outer(log);
    // Calling outer only builds the task; its body has not run yet.
    EXPECT_TRUE(log.empty()) << "a task starts only when awaited";
    EXPECT_EQ(blockOn(std::move(task)), "42");
    EXPECT_EQ(log, (std::vector<std::string>{"outer begins", "answer", "outer resumes"}));
}

TEST(Task, ExceptionsReachTheAwaitingCaller) {
    auto catcher = []() -> Task<std::string> {
        try {
            co_await failing();
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        co_return std::string("not thrown");
    };
    EXPECT_EQ(blockOn(catcher()), "failed on purpose");
    EXPECT_THROW(blockOn(failing()), std::runtime_error);
}

TEST(Task, SpawnRunsAfterTheCallerReturns) {
    std::vector<int> order;
    auto body = [](std::vector<int>& o) -> Task<void> {
        o.push_back(2);
        co_return;
    };
    // spawn only queues the task on the main queue, so this caller pushes 1 first and the
    // main-queue run below adds 2.
    spawn(body(order));
    order.push_back(1);
    DispatchQueue::runMainUntil([&] { return order.size() == 2; }, 5s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Task, OnQueueRunsThereAndResumesOnMain) {
    DispatchQueue queue("test.task.queue");
    auto body = [](DispatchQueue& q) -> Task<int> {
        std::thread::id mainThread = std::this_thread::get_id();
        // The lambda's result is the id of the thread that ran it, compared below with the main
        // thread.
        std::thread::id ranOn = co_await onQueue(q, [] { return std::this_thread::get_id(); });
        EXPECT_NE(ranOn, mainThread);
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        EXPECT_TRUE(DispatchQueue::main().isCurrent());
        try {
            // The logic_error thrown on the other queue is expected to surface at this co_await on
            // the main queue, so the task returns 7.
            co_await onQueue(q, []() -> int { throw std::logic_error("on queue"); });
        } catch (const std::logic_error&) {
            co_return 7;
        }
        co_return 0;
    };
    EXPECT_EQ(blockOn(body(queue)), 7);
}

TEST(Task, ContinuationResumesOnceFromAnyThreadOnTheMainQueue) {
    DispatchQueue queue("test.task.continuation");
    auto body = [](DispatchQueue& q) -> Task<int> {
        std::thread::id mainThread = std::this_thread::get_id();
        // Resumed from the other queue's thread, yet the next line expects the main thread; value
        // is 5 here and becomes 6 when the error below is caught.
        int value = co_await withContinuation<int>([&q](Continuation<int> c) { q.async([c]() mutable { c.resume(5); }); });
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        // A continuation resumed at once, inside the setup lambda, must also let the await
        // complete.
        co_await withContinuation<void>([](Continuation<void> c) { c.resume(); });
        try {
            co_await withContinuation<int>(
                [](Continuation<int> c) { c.resumeThrowing(std::runtime_error("resumed with an error")); });
        } catch (const std::runtime_error&) {
            value += 1;
        }
        co_return value;
    };
    EXPECT_EQ(blockOn(body(queue)), 6);
}

TEST(TaskDeathTest, ASecondResumeIsAProgrammingError) {
    EXPECT_DEATH(
        {
            auto body = []() -> Task<void> {
                co_await withContinuation<void>([](Continuation<void> c) {
                    c.resume();
                    // The second resume must abort the process with the message the death test
                    // matches.
                    c.resume();
                });
            };
            blockOn(body());
        },
        "continuation resumed twice");
}

TEST(Task, SleepForResumesLater) {
    auto body = []() -> Task<bool> {
        auto start = std::chrono::steady_clock::now();
        co_await sleepFor(20ms);
        // The steady clock is used, so a change of wall-clock time cannot affect the 20 ms check.
        co_return std::chrono::steady_clock::now() - start >= 20ms;
    };
    EXPECT_TRUE(blockOn(body()));
}

TEST(Task, AStoppableSleepEndsOnStopOrWhenItsTimeHasPassed) {
    struct Case {
        const char* name;
        std::chrono::milliseconds delay;
        bool stopBefore;       // stop requested before the sleep begins
        bool stopWhileWaiting; // stop requested by another main-queue task while it sleeps
        bool stopFromThread;   // ... or from another thread
        bool slept;            // what the sleep answers
    };
    // The stopped sleeps are an hour long: they can only end by the stop.
    const Case cases[] = {
        {"not stopped", 20ms, false, false, false, true},
        {"stopped before it begins", 1h, true, false, false, false},
        {"stopped while it waits", 1h, false, true, false, false},
        {"stopped from another thread", 1h, false, false, true, false},
    };
    // Each case spawns a fresh sleeper with its own stop source, so no stop leaks into the next
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        if (c.stopBefore) {
            stop.request_stop();
        }
        struct Sleeper {
            bool started = false;
            std::optional<bool> slept;
        };
        // Shared ownership keeps the Sleeper alive for the spawned coroutine, which holds its own
        // copy of the pointer.
        auto sleeper = std::make_shared<Sleeper>();
        spawn([](std::chrono::milliseconds delay, std::stop_token token, std::shared_ptr<Sleeper> s) -> Task<void> {
            s->started = true;
            const bool slept = co_await sleepFor(delay, token);
            s->slept = slept;
        }(c.delay, stop.get_token(), sleeper));
        // Waiting until the task has started makes the later stop requests land while the sleep is
        // pending, except in the case that stops first.
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return sleeper->started; }, 60s));
        if (c.stopWhileWaiting) {
            spawn([](std::stop_source& source) -> Task<void> {
                source.request_stop();
                co_return;
            }(stop));
        }
        if (c.stopFromThread) {
            // join makes sure the stop is requested before the main queue is run again.
            std::thread([&stop] { stop.request_stop(); }).join();
        }
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return sleeper->slept.has_value(); }, 60s));
        EXPECT_EQ(*sleeper->slept, c.slept);
    }
}

// The 30 ms sleep is stopped, and the task then waits 200 ms on a continuation. Its old timer
// firing in between must not resume that continuation, so released must be true when "later wait"
// is recorded.
TEST(Task, AStoppedSleepIsNotResumedAgainWhenItsTimerFires) {
    // The timer of a stopped sleep still fires, while the task already waits on
    // something else: it must leave the task alone.
    std::stop_source stop;
    struct Steps {
        bool started = false;
        bool released = false; // the later wait's own continuation was resumed
        std::vector<std::string> done;
    };
    auto steps = std::make_shared<Steps>();
    spawn([](std::stop_token token, std::shared_ptr<Steps> s) -> Task<void> {
        s->started = true;
        co_await sleepFor(30ms, token);
        s->done.push_back("stopped sleep");
        co_await withContinuation<void>([s](Continuation<void> next) {
            // Released well after the first sleep's timer has fired.
            DispatchQueue::main().asyncAfter(200ms, [s, next]() mutable {
                s->released = true;
                next.resume();
            });
        });
        s->done.push_back(s->released ? "later wait" : "later wait cut short by the stopped sleep's timer");
    }(stop.get_token(), steps));
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return steps->started; }, 60s));
    // The stop comes right after the task starts, so the sleep is cut short before its 30 ms timer
    // fires.
    stop.request_stop();
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return steps->done.size() == 2; }, 60s));
    EXPECT_EQ(steps->done, (std::vector<std::string>{"stopped sleep", "later wait"}));
}
