// Starting children with exactly the descriptors, streams and signal
// dispositions they are meant to have: real children (the system's sh) report
// what they were given.

#include "shared/spawn/SpawnWithDescriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

namespace wendar {
namespace {

// A pipe whose ends are closed with the holder; both ends close-on-exec.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWriteEnd();
        if (ends[0] >= 0) {
            ::close(ends[0]);
        }
    }
    void closeWriteEnd() {
        if (ends[1] >= 0) {
            ::close(ends[1]);
            ends[1] = -1;
        }
    }
    // Everything written until every write end is closed.
    std::string readAll() {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    int ends[2] = {-1, -1};
};

int exitStatusOf(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A descriptor left open across exec by mistake: the child must not get it.
struct StrayDescriptor {
    StrayDescriptor() : descriptor(::open("/dev/zero", O_RDONLY)) { EXPECT_GE(descriptor, 0); }
    ~StrayDescriptor() { ::close(descriptor); }
    int descriptor;
};

TEST(ProcessSpawnTest, AToolForOutputGetsItsOutputPipeAndNothingElse) {
    Pipe output;
    StrayDescriptor stray;
    // The caller ignores SIGPIPE (as KestroSSH does); the tool must not.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    const std::string script = "echo stdin=$(readlink /proc/$$/fd/0); echo stderr=$(readlink /proc/$$/fd/2);"
                               "test -e /proc/$$/fd/" + std::to_string(stray.descriptor) +
                               " && echo stray=open || echo stray=closed;"
                               "grep SigIgn /proc/$$/status";
    pid_t pid = spawnToolForOutput("sh", {"sh", "-c", script}, output.ends[1]);
    ::sigaction(SIGPIPE, &previous, nullptr);
    output.closeWriteEnd();
    const std::string printed = output.readAll();
    EXPECT_EQ(exitStatusOf(pid), 0);

    EXPECT_NE(printed.find("stdin=/dev/null\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("stderr=/dev/null\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("stray=closed\n"), std::string::npos) << printed;
    const size_t mask = printed.find("SigIgn:");
    ASSERT_NE(mask, std::string::npos) << printed;
    const unsigned long long ignored = std::stoull(printed.substr(mask + 7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE is back at its default: " << printed;
}

// A caller that blocks signals to take them through a signalfd (KestroSSH
// does) starts the tool with none blocked. The tool is no shell: dash clears
// the mask it was given.
TEST(ProcessSpawnTest, AToolStartsWithNoSignalBlocked) {
    Pipe output;
    sigset_t ending, previous;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &ending, &previous), 0);
    pid_t pid = spawnToolForOutput("cat", {"cat", "/proc/self/status"}, output.ends[1]);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    output.closeWriteEnd();
    const std::string printed = output.readAll();
    EXPECT_EQ(exitStatusOf(pid), 0);
    const size_t blocked = printed.find("SigBlk:");
    ASSERT_NE(blocked, std::string::npos) << printed;
    EXPECT_EQ(std::stoull(printed.substr(blocked + 7), nullptr, 16), 0u) << printed;
}

// A caller that raised its soft limit of descriptors (KestroSSH does) starts
// the tool under the limit it names, also from an output descriptor above that
// limit, and keeps its own.
TEST(ProcessSpawnTest, AToolGetsTheSoftDescriptorLimitItsCallerNames) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlimit raised{std::max<rlim_t>(before.rlim_cur, 4096), std::max<rlim_t>(before.rlim_max, 4096)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        GTEST_SKIP() << "cannot raise the limit of descriptors to 4096";
    }
    Pipe output;
    const int high = ::fcntl(output.ends[1], F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1500);
    output.closeWriteEnd();
    output.ends[1] = high;
    pid_t pid = spawnToolForOutput("sh", {"sh", "-c", "ulimit -Sn"}, output.ends[1], rlim_t{1024});
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    output.closeWriteEnd();
    const std::string printed = output.readAll();
    EXPECT_EQ(exitStatusOf(pid), 0);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(printed, "1024\n");
    EXPECT_EQ(after.rlim_cur, raised.rlim_cur) << "the caller's own limit";
    EXPECT_EQ(after.rlim_max, raised.rlim_max);
}

TEST(ProcessSpawnTest, AToolThatIsNotOnThePathFailsWithTheSpawnsResult) {
    Pipe output;
    try {
        spawnToolForOutput("wendar-no-such-tool", {"wendar-no-such-tool"}, output.ends[1]);
        FAIL() << "a missing tool starts nothing";
    } catch (const SpawnFailure& failure) {
        EXPECT_EQ(failure.code, ENOENT);
        EXPECT_EQ(failure.context, "posix_spawn wendar-no-such-tool");
    }
}

TEST(ProcessSpawnTest, AHelperKeepsTheNamedDescriptorsOnly) {
    Pipe report;
    StrayDescriptor stray;
    const int kept = report.ends[1];
    const std::string script = "test -e /proc/$$/fd/" + std::to_string(stray.descriptor) +
                               " && echo stray=open >&" + std::to_string(kept) + " || echo stray=closed >&" +
                               std::to_string(kept) + "; echo kept=open >&" + std::to_string(kept);
    pid_t pid = spawnWithDescriptors("/bin/sh", "sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"},
                                     {{kept, "report"}});
    report.closeWriteEnd();
    const std::string printed = report.readAll();
    EXPECT_EQ(exitStatusOf(pid), 0);
    EXPECT_EQ(printed, "stray=closed\nkept=open\n");
}

} // namespace
} // namespace wendar
