// A process handle stays with the process it was opened for: once that process
// has ended and been reaped, its number may go to another process, which the
// handle must never reach.

#include "platform/dispatch/ProcessHandle.h"
#include "tests/support/NextProcessNumber.h"
#include "tests/support/ProcessStatus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

using namespace wendar;
using wendar::test::chooseNextProcessNumber;
using wendar::test::processAlive;

namespace {

// A child that sleeps until it is signalled; a SIGTERM ends it.
pid_t startSleeper() {
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot start a sleeper");
    }
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        for (;;) {
            pause();
        }
    }
    return pid;
}

// A sleeper that carries the number wanted, where this program may choose the
// next process number (in a PID namespace of its own); else any sleeper.
pid_t startSleeperWithNumber(pid_t wanted) {
    pid_t pid = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const bool chosen = chooseNextProcessNumber(wanted);
        pid = startSleeper();
        if (pid == wanted || !chosen || attempt == 49) {
            break; // the last one stays, whatever its number
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return pid;
}

} // namespace

TEST(ProcessHandle, SignalsOnlyTheProcessItWasOpenedFor) {
    const pid_t first = startSleeper();
    ASSERT_GT(first, 1);
    std::shared_ptr<ProcessHandle> handle = ProcessHandle::open(first);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->processID(), first);
    EXPECT_FALSE(handle->hasEnded());

    ASSERT_TRUE(handle->sendSignal(SIGKILL));
    // Ended, and reaped through the handle: its number is free for any process now.
    for (int wait = 0; wait < 500 && !handle->hasEnded(); ++wait) {
        usleep(10000);
    }
    EXPECT_TRUE(handle->hasEnded());
    handle->reapIfEndedChild();
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1) << "the handle did not reap its ended child";

    const pid_t second = startSleeperWithNumber(first);
    ASSERT_GT(second, 1);
    errno = 0;
    EXPECT_FALSE(handle->sendSignal(SIGKILL));
    EXPECT_EQ(errno, ESRCH);
    // A signal lands after kill() returns, so the sleeper's state in /proc proves
    // nothing yet. Once a SIGKILL is on its way the kernel drops every later
    // signal: the sleeper ends with SIGTERM only if nothing reached it before.
    EXPECT_TRUE(processAlive(second)) << "the handle reached the process that took over the number";
    kill(second, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << "the handle reached the process that took over the number";
    // Another number says nothing of a handle that signals a number, not its process.
    if (second != first) {
        GTEST_SKIP() << "the process number " << first << " could not be given to a new process here";
    }
}

TEST(ProcessHandle, AMissingProcessGivesNoHandle) {
    EXPECT_EQ(ProcessHandle::open(999999999), nullptr);
    EXPECT_EQ(ProcessHandle::open(0), nullptr);
    EXPECT_EQ(ProcessHandle::open(-1), nullptr);
}
