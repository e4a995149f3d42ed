// A process handle stays with the process it was opened for: once that process
// has ended and been reaped, its number may go to another process, which the
// handle must never reach.

#include "platform/dispatch/ProcessHandle.h"
#include "tests/support/NextProcessNumber.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

using namespace wendar;
using wendar::test::chooseNextProcessNumber;

namespace {

// A child that sleeps until it is signalled.
pid_t startSleeper() {
    pid_t pid = fork();
    if (pid == 0) {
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

// Running: present and not a zombie (read from /proc, so that no reaping of
// children elsewhere in the program can mislead it).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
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
    if (second != first) {
        std::printf("note: the process number %d could not be given to a new process here\n", first);
    }
    errno = 0;
    EXPECT_FALSE(handle->sendSignal(SIGKILL));
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(running(second)) << "the handle reached the process that took over the number";
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
}

TEST(ProcessHandle, AMissingProcessGivesNoHandle) {
    EXPECT_EQ(ProcessHandle::open(999999999), nullptr);
    EXPECT_EQ(ProcessHandle::open(0), nullptr);
    EXPECT_EQ(ProcessHandle::open(-1), nullptr);
}
