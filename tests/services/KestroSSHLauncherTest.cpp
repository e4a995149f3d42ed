// The SSH launcher service on a private bus, activated by name. Copies of the
// service lie in test folders of their own: one beside a stand-in KestroSSH,
// one without KestroSSH, one beside a KestroSSH that cannot be executed.

#include "platform/dispatch/Task.h"
#include "shared/KestroSSHLauncherClient.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ProcessList.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/SocketLines.h"
#include "tests/support/ThrownError.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace wendar;
using namespace wendar::test;
using ipc::IpcError;

namespace {

const std::string launcherTests = WENDAR_LAUNCHER_TESTS;

// What the stand-in KestroSSH reported about itself.
struct ChildReport {
    std::vector<std::string> arguments;
    std::set<int> descriptors;
    std::vector<std::string> environment;
    pid_t parent = 0;
};

// Blocks on lines until "end" and splits each at its first space, so "fd 5" gives kind "fd" and
// value "5". Unknown kinds are skipped. A line with no space has npos + 1 == 0 as its value start,
// so its value is the whole line.
ChildReport readReport(int fd) {
    ChildReport report;
    for (std::string line = readLineFrom(fd); line != "end"; line = readLineFrom(fd)) {
        auto space = line.find(' ');
        std::string kind = line.substr(0, space);
        std::string value = line.substr(space + 1);
        if (kind == "arg") {
            report.arguments.push_back(value);
        } else if (kind == "fd") {
            report.descriptors.insert(std::stoi(value));
        } else if (kind == "env") {
            report.environment.push_back(value);
        } else if (kind == "ppid") {
            report.parent = std::stoi(value);
        }
    }
    return report;
}

// /proc/<pid>/environ holds NUL-separated entries. If the file cannot be opened, the result is
// empty.
std::vector<std::string> environmentOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    std::string entry;
    while (std::getline(file, entry, '\0')) {
        entries.push_back(entry);
    }
    return entries;
}

// Prefix test on "KEY=": an entry like "SSH_AUTH_SOCK=" with an empty value matches, but
// "SSH_AUTH_SOCKET=x" does not.
std::vector<std::string> entriesOf(const std::vector<std::string>& environment, const std::string& key) {
    std::vector<std::string> found;
    for (const auto& entry : environment) {
        if (entry.rfind(key + "=", 0) == 0) {
            found.push_back(entry);
        }
    }
    return found;
}

// Counts descriptors whose link reads "socket:…". Links that fail to read are skipped rather than
// thrown on.
int socketCount(pid_t pid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) {
            ++count;
        }
    }
    return count;
}

// True while one of pid's descriptors is the socket that fd names.
bool holdsSocketOf(pid_t pid, int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return false;
    }
    // A socket's /proc link names its inode, so a socket with inode 4242 appears as
    // "socket:[4242]". A matching link means the same socket, whichever descriptor number the
    // other process holds it under.
    const std::string socket = "socket:[" + std::to_string(status.st_ino) + "]";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == socket && !error) {
            return true;
        }
    }
    return false;
}

// std::nullopt passes no agent path at all, which is different from an empty string (see the cases
// below).
KestroSSHLauncherClient::LaunchedKestroSSH launch(std::optional<std::string> path) {
    return blockOn(KestroSSHLauncherClient().launchKestroSSH(std::move(path)));
}

// The prototype IpcError gives the type to catch; the message is the failure reported if nothing
// is thrown.
IpcError launchError(std::optional<std::string> path) {
    return thrownError([&] { launch(std::move(path)); }, IpcError("", 0, ""), "the launch succeeded");
}

// Every test runs with a known inherited agent path, which the nullopt case expects to see
// unchanged.
class KestroSSHLauncherTest : public ::testing::Test {
protected:
    // The service inherits the bus's environment, which is ours.
    ScopedEnvironmentVariable inheritedAgent{"SSH_AUTH_SOCK", "/inherited/agent.sock"};
};

} // namespace

TEST_F(KestroSSHLauncherTest, PingStartsTheService) {
    PrivateSessionBus bus(launcherTests + "/with-stub-services");
    blockOn(KestroSSHLauncherClient().ping());
}

TEST_F(KestroSSHLauncherTest, ChildGetsItsEndItsArgumentsAndTheAgentSocket) {
    PrivateSessionBus bus(launcherTests + "/with-stub-services");
    const std::string executable = launcherTests + "/with-stub/KestroSSH";
    struct Case {
        std::optional<std::string> path;
        std::vector<std::string> expectedAgentEntries;
    } cases[] = {
        {"/run/user/1000/openssh_agent", {"SSH_AUTH_SOCK=/run/user/1000/openssh_agent"}},
        {"", {"SSH_AUTH_SOCK="}},
        {std::nullopt, {"SSH_AUTH_SOCK=/inherited/agent.sock"}},
    };
    // Three cases: a given path replaces the inherited entry, an empty string yields an empty
    // entry, and no path keeps the inherited one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("(none)"));
        auto launched = launch(c.path);
        int fd = launched.socket.fileDescriptor();
        ChildReport report = readReport(fd);

        ASSERT_EQ(report.arguments.size(), 3u);
        EXPECT_EQ(report.arguments[0], executable);
        EXPECT_EQ(report.arguments[1], "--socket-fd");
        int childEnd = std::stoi(report.arguments[2]);
        // The round trip rejects a descriptor number written as "07" or " 7": 7 turns back into
        // "7".
        EXPECT_EQ(report.arguments[2], std::to_string(childEnd));
        // Only stdio and the child's own end may be open; any other descriptor inherited from the
        // service fails here.
        EXPECT_EQ(report.descriptors, (std::set<int>{0, 1, 2, childEnd}));

        EXPECT_EQ(entriesOf(report.environment, "SSH_AUTH_SOCK"), c.expectedAgentEntries);
        // Otherwise the service's own environment, entry for entry.
        std::vector<std::string> expected;
        // With a path, the service's own SSH_AUTH_SOCK is dropped and the given one is added; with
        // none, everything is copied. Both sides are sorted because order is not compared.
        for (const auto& entry : environmentOf(report.parent)) {
            if (!c.path || entry.rfind("SSH_AUTH_SOCK=", 0) != 0) {
                expected.push_back(entry);
            }
        }
        if (c.path) {
            expected.push_back("SSH_AUTH_SOCK=" + *c.path);
        }
        std::vector<std::string> environment = report.environment;
        std::sort(expected.begin(), expected.end());
        std::sort(environment.begin(), environment.end());
        EXPECT_EQ(environment, expected);

        // The stub echoes each line with an "echo " prefix, which proves the pair works both ways.
        std::string ping = "through the pair\n";
        ASSERT_EQ(write(fd, ping.data(), ping.size()), ssize_t(ping.size()));
        EXPECT_EQ(readLineFrom(fd), "echo through the pair");
    }
}

TEST_F(KestroSSHLauncherTest, ServiceKeepsNoEndAndReapsTheChild) {
    PrivateSessionBus bus(launcherTests + "/with-stub-services");
    auto launched = launch("/agent");
    ChildReport report = readReport(launched.socket.fileDescriptor());
    pid_t service = report.parent;
    // The bus holds a copy of our end until the reply carrying it has gone out.
    ASSERT_TRUE(waitFor([&] { return !holdsSocketOf(service, launched.socket.fileDescriptor()); }));
    // Taken only after our end has left the service, so a second launch that leaves the count
    // unchanged means no socket stays behind per launch.
    int socketsAfterFirstLaunch = socketCount(service);

    auto second = launch("/agent");
    readReport(second.socket.fileDescriptor());
    ASSERT_TRUE(waitFor([&] { return !holdsSocketOf(service, second.socket.fileDescriptor()); }));
    EXPECT_EQ(socketCount(service), socketsAfterFirstLaunch);

    // The child sees end-of-file once our end goes (no copy of it lingers in
    // the child or the service), exits, and the service reaps it.
    pid_t child = launched.processId;
    launched.socket = ipc::FileHandle();
    EXPECT_TRUE(ProcessList::waitUntilReaped(child));
}

// Code 1 comes from the without-kestrossh folder, where the executable is missing.
TEST_F(KestroSSHLauncherTest, MissingKestroSSHFailsWithCodeOne) {
    PrivateSessionBus bus(launcherTests + "/without-kestrossh-services");
    EXPECT_EQ(launchError("/agent"), IpcError("KestroSSHLauncher", 1, "Executable missing: KestroSSH"));
}

// The code is posix_spawn's own result, EACCES for a file that cannot be executed, and its number
// is repeated in the message.
TEST_F(KestroSSHLauncherTest, SpawnFailureCarriesTheSpawnResult) {
    PrivateSessionBus bus(launcherTests + "/not-executable-services");
    EXPECT_EQ(launchError(std::nullopt),
              IpcError("KestroSSHLauncher", EACCES, "POSIX error in posix_spawn KestroSSH: " + std::to_string(EACCES)));
}
