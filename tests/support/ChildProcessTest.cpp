// ChildProcess carries every fixture, and other tests start programs with it:
// its stream, group and descriptor handling are checked here against real
// programs, with the folder and port helpers.
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/FixturesTestHelpers.h"
#include "tests/support/FreePort.h"
#include "tests/support/RefusingLoopbackPort.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <set>

namespace wendar::test {
namespace {

using ::testing::HasSubstr;

// Each case runs through ChildProcess::run with default options and compares exit status, stdout
// and stderr. A program killed by signal N is expected as 128 + N, here 137 for kill -9.
TEST(ChildProcessTest, RunReportsOutputErrorsStatusAndInput) {
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string out;
        std::string err;
    };
    // The tr case needs input written while output is read, or both sides would block on full
    // pipes; the echo case leaves its 300000 bytes unread when the program exits.
    const std::vector<Case> cases = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
        {{"cat"}, "line one\nline two", 0, "line one\nline two", ""},
        {{"sh", "-c", "kill -9 $$"}, "", 128 + 9, "", ""},
        // More input than a pipe holds, to a program that answers while reading.
        {{"sh", "-c", "tr a b"}, std::string(300000, 'a'), 0, std::string(300000, 'b'), ""},
        // A program that never reads its input must not hang the caller.
        {{"sh", "-c", "echo done"}, std::string(300000, 'x'), 0, "done\n", ""},
    };
    for (const auto& c : cases) {
        // Labels any failing expectation with the command it came from.
        SCOPED_TRACE(ChildProcess::describe(c.arguments));
        const auto result = ChildProcess::run(c.arguments, {}, c.input);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.standardOutput, c.out);
        EXPECT_EQ(result.standardError, c.err);
    }
}

// checkedOutput returns stdout on status 0. Otherwise its error text must carry both the status
// and what the program wrote to stderr.
TEST(ChildProcessTest, CheckedOutputThrowsWithTheErrorText) {
    EXPECT_EQ(ChildProcess::checkedOutput({"echo", "fine"}), "fine\n");
    try {
        ChildProcess::checkedOutput({"sh", "-c", "echo broken pipe fitting >&2; exit 4"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("status 4"));
        EXPECT_THAT(error.what(), HasSubstr("broken pipe fitting"));
    }
}

// Each failure surfaces at a different step: a name not on PATH is refused before fork, a missing
// absolute path when execve fails, and a bad folder when chdir fails in the child. Each must reach
// the constructor as runtime_error.
TEST(ChildProcessTest, StartFailuresThrow) {
    EXPECT_THROW(ChildProcess({"wendar-no-such-program"}), std::runtime_error);
    EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::runtime_error);
    ChildProcess::Options options;
    options.workingDirectory = "/nonexistent/folder";
    EXPECT_THROW(ChildProcess({"true"}, options), std::runtime_error);
}

TEST(ChildProcessTest, EnvironmentAndWorkingDirectory) {
    TemporaryDirectory folder;
    // The scoped variables are set in the test's own environment, which buildEnvironment copies
    // from.
    ScopedEnvironmentVariable inherited("WENDAR_FIXTURE_INHERITED", "from the test");
    ScopedEnvironmentVariable removed("WENDAR_FIXTURE_REMOVED", "should vanish");
    ChildProcess::Options options;
    options.workingDirectory = folder.path();
    // A value with a space and a semicolon must arrive unchanged, since the environment goes to
    // execve rather than through a shell.
    options.setEnvironment = {{"WENDAR_FIXTURE_SET", "a b;c"}};
    options.unsetEnvironment = {"WENDAR_FIXTURE_REMOVED"};
    const auto output =
        ChildProcess::checkedOutput({"sh", "-c",
                                     "pwd; echo \"$WENDAR_FIXTURE_SET\"; echo \"$WENDAR_FIXTURE_INHERITED\"; "
                                     "echo \"${WENDAR_FIXTURE_REMOVED-unset}\""},
                                    options);
    // ${VAR-unset} prints unset only when the variable is absent, not merely empty, so it proves
    // the unset option removed it.
    EXPECT_EQ(output, folder.path() + "\na b;c\nfrom the test\nunset\n");
}

TEST(ChildProcessTest, ReadLineGivesLinesThenEndOfFile) {
    // The doubled backslash hands printf a backslash followed by n, which printf itself turns into
    // a newline.
    ChildProcess child({"printf", "first\\n\\nthird"});
    EXPECT_EQ(child.readLine(), "first");
    // An empty line comes back as an empty string, distinct from nullopt, which marks end of
    // output; the unterminated last line is still returned.
    EXPECT_EQ(child.readLine(), "");
    EXPECT_EQ(child.readLine(), "third");
    EXPECT_EQ(child.readLine(), std::nullopt);
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcessTest, ReadLineTimesOutOnAStuckProgram) {
    // partial has no newline and the program then sleeps, so no full line ever arrives and the 200
    // ms limit must throw.
    ChildProcess child({"sh", "-c", "printf partial; sleep 1000"});
    EXPECT_THROW(child.readLine(std::chrono::milliseconds(200)), std::runtime_error);
}

TEST(ChildProcessTest, StopEndsTheWholeProcessGroup) {
    pid_t grandchild = 0;
    {
        // $! is the pid of the background sleep, which the shell prints and then waits for; the
        // sleep stays in the child's process group.
        ChildProcess child({"sh", "-c", "sleep 1000 & echo $!; wait"});
        grandchild = std::stoi(child.readLine().value());
        ASSERT_TRUE(processAlive(grandchild));
        EXPECT_TRUE(child.isRunning());
        // The destructor stops it, as when a test fails half-way.
    }
    // Stopping the child must have reached the grandchild too, through the group.
    EXPECT_TRUE(processGoneSoon(grandchild));
}

TEST(ChildProcessTest, StopKillsAProgramThatIgnoresTerm) {
    // trap '' TERM makes the shell ignore SIGTERM, so the 100 ms stop can only end it with
    // SIGKILL, status 137.
    ChildProcess child({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
    ASSERT_EQ(child.readLine(), "ready");
    EXPECT_EQ(child.stop(std::chrono::milliseconds(100)), 128 + 9);
    EXPECT_FALSE(child.isRunning());
    EXPECT_EQ(child.stop(), 128 + 9); // a second stop is harmless
}

TEST(ChildProcessTest, OnlyNamedDescriptorsReachTheChild) {
    int passed[2];
    int kept[2];
    // passed is close-on-exec but named in inheritDescriptors, so it must reach the child.
    ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe(kept), 0); // not close-on-exec, and still not inherited
    ChildProcess::Options options;
    options.inheritDescriptors = {passed[1]};
    // The shell writes through the inherited descriptor, then lists its own open descriptors.
    const std::string script = "echo through >&" + std::to_string(passed[1]) + "; ls /proc/$$/fd";
    const auto listing = ChildProcess::checkedOutput({"sh", "-c", script}, options);
    ::close(passed[1]);
    char buffer[32] = {};
    // 8 is the length of through plus its newline; one byte of buffer is kept for the terminating
    // zero that EXPECT_STREQ needs.
    EXPECT_EQ(::read(passed[0], buffer, sizeof buffer - 1), 8);
    EXPECT_STREQ(buffer, "through\n");

    std::istringstream descriptors(listing);
    std::set<int> open;
    // Reads each descriptor number from the listing.
    for (int descriptor; descriptors >> descriptor;) {
        open.insert(descriptor);
    }
    EXPECT_TRUE(open.count(passed[1]));
    // kept lacks close-on-exec, yet closeAllExcept must still have closed it.
    EXPECT_FALSE(open.count(kept[0]));
    EXPECT_FALSE(open.count(kept[1]));
    for (int descriptor : {passed[0], kept[0], kept[1]}) {
        ::close(descriptor);
    }
}

TEST(ChildProcessTest, WritingToAnEndedProgramThrowsInsteadOfKillingTheTest) {
    ChildProcess::Options options;
    options.standardInput = ChildProcess::Stream::pipe;
    ChildProcess child({"true"}, options);
    // Waiting first ensures the program has ended, so the write meets a pipe with no reader; that
    // must become an exception instead of a SIGPIPE that would end the test process.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_THROW(child.writeToStdin("nobody reads this\n"), std::runtime_error);
}

TEST(ChildProcessTest, OutputToFilesAndMergedStreams) {
    TemporaryDirectory folder;
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Stream::file;
    options.stdoutFile = folder.file("log");
    // stderr shares stdout's descriptor, so both lines land in the one file in the order they were
    // written.
    options.stderrToStdout = true;
    ChildProcess child({"sh", "-c", "echo one; echo two >&2"}, options);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(fileContents(folder.file("log")), "one\ntwo\n");
}

// ---------------------------------------------------------------- folders, ports

TEST(TemporaryDirectoryTest, RemovesItsTreeButNotWhatLinksPointTo) {
    // outside holds the targets of the links, to check that removal does not follow them.
    TemporaryDirectory outside;
    writeFile(outside.file("keep"), "precious");
    std::string path;
    {
        TemporaryDirectory folder;
        path = folder.path();
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The folder must be accessible to its owner only.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // A subfolder without write permission for its owner must still be removed.
        ASSERT_EQ(::mkdir(folder.file("sub").c_str(), 0500), 0);
        // Links to a folder and to a file, each of which must be removed as a link.
        ASSERT_EQ(::symlink(outside.path().c_str(), folder.file("link").c_str()), 0);
        ASSERT_EQ(::symlink(outside.file("keep").c_str(), folder.file("filelink").c_str()), 0);
        writeFile(folder.file("file"), "x");
    }
    // The whole tree is gone, while the linked file keeps its contents.
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(fileContents(outside.file("keep")), "precious");
}

TEST(FreePortTest, PortIsFreeAndBindable) {
    // The port returned must lie above 1024, accept nothing at first, and then be bindable and
    // reachable once this test listens on it.
    const int port = freeLoopbackPort();
    EXPECT_GT(port, 1024);
    EXPECT_FALSE(loopbackPortAccepts(port));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_TRUE(loopbackPortAccepts(port));
    ::close(listener);
}

// An IPv4 or IPv6 address literal and a port, as bind and connect take them.
struct SocketAddress {
    // The address family the literal turned out to be, with the matching sockaddr length for bind
    // or connect.
    int family = AF_INET;
    sockaddr_storage storage{};
    socklen_t length = 0;

    SocketAddress(const std::string& address, int port) {
        // A colon marks an IPv6 literal such as ::1; anything else is parsed as IPv4.
        if (address.find(':') != std::string::npos) {
            auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
            family = ipv6->sin6_family = AF_INET6;
            ipv6->sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr);
            length = sizeof *ipv6;
        } else {
            auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
            ipv4->sin_family = AF_INET;
            ipv4->sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr);
            length = sizeof *ipv4;
        }
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The errno of binding (and listening on) address:port, 0 when that worked.
int bindError(const std::string& address, int port, bool reuseAddress, int ipv6Only) {
    const SocketAddress bound(address, port);
    FileDescriptor socket(::socket(bound.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid()) {
        return errno;
    }
    const int on = 1;
    if (reuseAddress) {
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    // IPV6_V6ONLY is set only on IPv6 sockets: 0 lets :: also claim IPv4 addresses, and 1 keeps it
    // to IPv6.
    if (bound.family == AF_INET6) {
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &ipv6Only, sizeof ipv6Only);
    }
    // errno is read right after whichever of bind or listen failed.
    if (::bind(socket.get(), bound.get(), bound.length) != 0 || ::listen(socket.get(), 1) != 0) {
        return errno;
    }
    return 0;
}

// The errno of connecting to address:port, 0 when that worked.
int connectError(const std::string& address, int port) {
    const SocketAddress peer(address, port);
    FileDescriptor socket(::socket(peer.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid()) {
        return errno;
    }
    return ::connect(socket.get(), peer.get(), peer.length) == 0 ? 0 : errno;
}

// While it lives, the port is refused on both loopbacks and nobody else can
// bind it, whatever options they ask for: a listener of another program
// cannot take it.
TEST(RefusingLoopbackPortTest, RefusesOnBothLoopbacksAndNobodyCanBindIt) {
    // Port 0 lets the kernel pick a port, so this only asks whether the host has an IPv6 loopback;
    // without one, the IPv6 checks are skipped.
    const bool hasIPv6Loopback = bindError("::1", 0, false, 1) == 0;
    RefusingLoopbackPort refusing;
    const int port = refusing.port();
    EXPECT_GT(port, 1024);

    // Nothing accepts on that port, so a connection must be refused.
    EXPECT_EQ(connectError("127.0.0.1", port), ECONNREFUSED);
    if (hasIPv6Loopback) {
        EXPECT_EQ(connectError("::1", port), ECONNREFUSED);
    }

    struct Bind {
        std::string address;
        bool reuseAddress;
        int ipv6Only;
    };
    // Plain, SO_REUSEADDR, wildcard and dual-stack binds of the same port must each fail with
    // EADDRINUSE.
    const std::vector<Bind> binds = {
        {"127.0.0.1", false, 0}, {"127.0.0.1", true, 0}, {"0.0.0.0", true, 0},
        {"::", true, 0},         {"::", true, 1},        {"::1", true, 1},
    };
    for (const Bind& bind : binds) {
        if (!hasIPv6Loopback && bind.address.find(':') != std::string::npos) {
            continue;
        }
        SCOPED_TRACE(bind.address + (bind.reuseAddress ? " with SO_REUSEADDR" : "") +
                     (bind.ipv6Only ? " IPv6 only" : ""));
        EXPECT_EQ(bindError(bind.address, port, bind.reuseAddress, bind.ipv6Only), EADDRINUSE);
    }
}

} // namespace
} // namespace wendar::test
