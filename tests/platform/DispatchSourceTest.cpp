/*
 * Checks DispatchSource's three kinds: read readiness on a socket, a process's exit, and a
 * repeating timer. Each runs its handler on the queue it was made with. A new source is suspended
 * and fires only after resume, and suspend holds events back. cancel stops events and runs the
 * cancel handler. Releasing a source without cancelling it, or resuming it too often, kills the
 * process with a message.
 */
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSource.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

using namespace wendar;
using namespace std::chrono_literals;

namespace {
// Writing to fds[1] makes fds[0] readable; both ends are closed when the pair leaves scope.
struct SocketPair {
    int fds[2];
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};
} // namespace

TEST(DispatchSource, ReadSourceFiresOnlyWhileResumedAndNotAfterCancel) {
    DispatchQueue queue("test.read");
    SocketPair pair;
    auto source = DispatchSource::makeRead(pair.fds[0], queue);
    std::atomic<int> events{0};
    source->setEventHandler([&] {
        EXPECT_TRUE(queue.isCurrent());
        char buffer[16];
        // Only a read that returns data counts, and reading the byte consumes it, so each later
        // write shows up as its own event.
        if (read(pair.fds[0], buffer, sizeof buffer) > 0) {
            events++;
        }
    });
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    // The fixed sleep gives a wrongly firing source time to show itself before the count is
    // checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.load(), 0) << "a new source is suspended";
    source->resume();
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return events.load() == 1; }, 5s));
    source->suspend();
    ASSERT_EQ(write(pair.fds[1], "y", 1), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.load(), 1);
    source->resume();
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return events.load() == 2; }, 5s));
    std::atomic<bool> cancelled{false};
    source->setCancelHandler([&] { cancelled = true; });
    source->cancel();
    // The second cancel must be harmless and must not run the cancel handler twice in a way the
    // test would notice.
    source->cancel();
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return cancelled.load(); }, 5s));
    // Data written after the cancel must not reach the handler.
    ASSERT_EQ(write(pair.fds[1], "z", 1), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.load(), 2);
}

// The grandchild's parent exits at once, so the grandchild is not this process's child. This
// process cannot waitpid for it, and the source must notice its exit some other way.
TEST(DispatchSource, ProcessExitFiresOnceForAProcessThatIsNotOurChild) {
    // A grandchild is not our child; its parent exits at once so that init reaps it.
    int pidPipe[2];
    int pipeFds[2]; // the grandchild exits when a byte arrives here
    ASSERT_EQ(pipe(pidPipe), 0);
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            char c;
            (void)!read(pipeFds[0], &c, 1);
            _exit(0);
        }
        (void)!write(pidPipe[1], &grandchild, sizeof grandchild);
        _exit(0);
    }
    pid_t grandchild = 0;
    ASSERT_EQ(read(pidPipe[0], &grandchild, sizeof grandchild), (ssize_t)sizeof grandchild);
    close(pidPipe[0]);
    close(pidPipe[1]);
    // Reaping the child leaves the grandchild orphaned before it is watched.
    waitpid(child, nullptr, 0);

    auto source = DispatchSource::makeProcessExit(grandchild, DispatchQueue::main());
    ASSERT_NE(source, nullptr);
    int exits = 0;
    source->setEventHandler([&] { exits++; });
    source->resume();
    // The grandchild is still blocked on its read, so no exit event may arrive within 50 ms.
    EXPECT_FALSE(DispatchQueue::runMainUntil([&] { return exits > 0; }, 50ms));
    ASSERT_EQ(write(pipeFds[1], "q", 1), 1);
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return exits > 0; }, 5s));
    // The extra 50 ms gives a second, wrong firing time to show up.
    DispatchQueue::runMainUntil([] { return false; }, 50ms);
    EXPECT_EQ(exits, 1);
    source->cancel();
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(DispatchSource, ProcessExitOfAMissingProcessFails) {
    // With no process behind the pid, makeProcessExit returns nullptr rather than a source.
    EXPECT_EQ(DispatchSource::makeProcessExit(999999999, DispatchQueue::main()), nullptr);
}

TEST(DispatchSource, TimerRepeatsUntilCancelled) {
    auto timer = DispatchSource::makeTimer(5ms, DispatchQueue::main());
    int ticks = 0;
    timer->setEventHandler([&] { ticks++; });
    timer->resume();
    // At a 5 ms interval, three ticks show that the timer repeats rather than firing once.
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return ticks >= 3; }, 5s));
    timer->cancel();
    int after = ticks;
    DispatchQueue::runMainUntil([] { return false; }, 30ms);
    // After cancel, the 30 ms wait must add no ticks.
    EXPECT_EQ(ticks, after);
}

// Each block runs in a child process, and the death message must contain the given text.
TEST(DispatchSourceDeathTest, ReleasingASuspendedSourceIsAProgrammingError) {
    EXPECT_DEATH(
        {
            auto timer = DispatchSource::makeTimer(1000ms, DispatchQueue::main());
            timer.reset();
        },
        "released without being cancelled");
    EXPECT_DEATH(
        {
            auto timer = DispatchSource::makeTimer(1000ms, DispatchQueue::main());
            timer->resume();
            timer->resume();
        },
        "over-resume");
}
