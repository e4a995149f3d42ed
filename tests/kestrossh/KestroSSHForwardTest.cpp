// Port forwards of KestroSSH against a real sshd, fetched through with curl
// and driven with plain sockets where half-closes and slow readers matter.
#include "tests/kestrossh/KestroSSHSuite.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RefusingLoopbackPort.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <sstream>
#include <thread>

using namespace wendar;
using namespace wendar::test;

namespace {

class KestroSSHForwardTest : public TrustedKestroSSHSuite {
protected:
    static void SetUpTestSuite() {
        TrustedKestroSSHSuite::SetUpTestSuite();
        http_ = ServerSidePeer::httpServer(sshd());
        // A large file with random content: any lost, doubled or reordered
        // byte changes it.
        std::mt19937_64 random(42);
        std::string big(96 * 1024 * 1024, '\0');
        for (size_t i = 0; i + 8 <= big.size(); i += 8) {
            uint64_t value = random();
            std::memcpy(&big[i], &value, 8);
        }
        writeServed("big.bin", big);
        for (int i = 0; i < 40; ++i) {
            writeServed("small" + std::to_string(i) + ".bin",
                        big.substr(static_cast<size_t>(i) * 100000, 300000));
        }
    }
    static void TearDownTestSuite() {
        http_.reset();
        TrustedKestroSSHSuite::TearDownTestSuite();
    }
    static void writeServed(const std::string& name, const std::string& content) {
        std::string path = http_->folder() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), 0644);
    }
    // Sets up a forward and returns the assigned local port.
    static int forward(KestroSSHTestClient& client, uint32_t id, const std::string& host, int port,
                       int desiredLocalPort = 0) {
        client.send(Client::SetupPortForward{id, desiredLocalPort, host, port});
        auto reply = client.receiveReply(id);
        auto* success = reply.getIf<Server::SetupPortForwardSuccess>();
        if (!success) {
            throw std::runtime_error("forward failed: " +
                                     reply.getIf<Server::SetupPortForwardError>()->message);
        }
        return success->assignedLocalPort;
    }

    static std::string curl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"curl", "--silent", "--show-error", "--fail", "--noproxy", "*"});
        return ChildProcess::checkedOutput(arguments);
    }

    static inline std::unique_ptr<ServerSidePeer> http_;
};

int openDescriptors(pid_t pid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// What waits unread in KestroSSH's end of a forwarded connection: the receive
// queue of the socket on the forward's port whose peer is the client's socket.
long unreadByKestroSSH(int forwardPort, int clientFd) {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    ::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &length);
    const int clientPort = ntohs(client.sin_port);
    auto portOf = [](const std::string& address) {
        return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the headings
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (portOf(local) == forwardPort && portOf(remote) == clientPort) {
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

// Writes to a forward's local connection in small steps until KestroSSH has
// stopped reading it (its buffer toward the server is full): the last step
// then stays unread in KestroSSH's socket. Every step has left this socket
// before the next goes, so an end of stream sent afterwards reaches KestroSSH
// at once too. Returns the count of bytes written.
size_t writeUntilKestroSSHStopsReading(int fd, int forwardPort) {
    const std::string step = patternBytes(16 * 1024);
    size_t written = 0;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
        sendAll(fd, step);
        written += step.size();
        if (!waitFor([&] {
                int unsent = 0;
                return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
            })) {
            throw std::runtime_error("KestroSSH's socket took no more before it stopped reading");
        }
        if (!waitFor([&] { return unreadByKestroSSH(forwardPort, fd) == 0; }, 1s)) {
            return written;
        }
    }
    throw std::runtime_error("KestroSSH never stopped reading");
}

} // namespace

TEST_F(KestroSSHForwardTest, CurlFetchesLargeAndParallelBodiesIntact) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    int localPort = forward(client, 2, "127.0.0.1", http_->port());
    EXPECT_GT(localPort, 0);

    TemporaryDirectory downloads("wendar-downloads-");
    std::string base = "http://127.0.0.1:" + std::to_string(localPort) + "/";
    curl({"-o", downloads.file("big.bin"), base + "big.bin"});
    EXPECT_TRUE(fileContents(downloads.file("big.bin")) == fileContents(http_->folder() + "/big.bin"))
        << "the large body arrived changed";

    std::vector<std::string> parallel = {"--parallel", "--parallel-max", "40"};
    for (int i = 0; i < 40; ++i) {
        std::string name = "small" + std::to_string(i) + ".bin";
        parallel.insert(parallel.end(), {"-o", downloads.file(name), base + name});
    }
    curl(parallel);
    for (int i = 0; i < 40; ++i) {
        std::string name = "small" + std::to_string(i) + ".bin";
        EXPECT_TRUE(fileContents(downloads.file(name)) == fileContents(http_->folder() + "/" + name)) << name;
    }
}

TEST_F(KestroSSHForwardTest, DesiredPortsBusyPortsAndStop) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());

    int desired = freeLoopbackPort();
    EXPECT_EQ(forward(client, 2, "127.0.0.1", http_->port(), desired), desired);
    EXPECT_EQ(
        curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(desired) + "/"}),
        "200");

    // The same port again is busy now, as is a port someone else listens on.
    client.send(Client::SetupPortForward{3, desired, "127.0.0.1", http_->port()});
    auto busy = client.receiveReply(3);
    ASSERT_TRUE(busy.getIf<Server::SetupPortForwardError>());
    EXPECT_NE(busy.getIf<Server::SetupPortForwardError>()->message.find("already in use"), std::string::npos);
    int foreign = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(foreign, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(foreign, reinterpret_cast<sockaddr*>(&address), &length);
    client.send(Client::SetupPortForward{7, ntohs(address.sin_port), "127.0.0.1", http_->port()});
    auto taken = client.receiveReply(7);
    ::close(foreign);
    ASSERT_TRUE(taken.getIf<Server::SetupPortForwardError>());
    EXPECT_NE(taken.getIf<Server::SetupPortForwardError>()->message.find("already in use"),
              std::string::npos);

    // An empty host means "localhost" as the server sees it.
    int viaLocalhost = forward(client, 4, "", http_->port());
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}",
                    "http://127.0.0.1:" + std::to_string(viaLocalhost) + "/"}),
              "200");

    // Stop closes the listener; stopping an unknown port is acknowledged too.
    client.send(Client::StopPortForward{5, desired});
    EXPECT_EQ(client.receiveReply(5), Server(Server::StopPortForwardAck{5}));
    EXPECT_FALSE(loopbackPortAccepts(desired));
    client.send(Client::StopPortForward{6, desired});
    EXPECT_EQ(client.receiveReply(6), Server(Server::StopPortForwardAck{6}));
    EXPECT_TRUE(loopbackPortAccepts(viaLocalhost)) << "other forwards stay";
}

// Stopped and started again in one go, the forward's new listener gets the
// old one's descriptor number before the loop waits again: it must be heard.
TEST_F(KestroSSHForwardTest, AForwardStoppedAndStartedAgainInOneGoServes) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int port = forward(client, 2, "127.0.0.1", http_->port());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/small1.bin";
    ASSERT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url}), "200");
    for (uint32_t id = 3; id < 3 + 2 * 3; id += 2) {
        client.sendTogether({Client::StopPortForward{id, port},
                             Client::SetupPortForward{id + 1, port, "127.0.0.1", http_->port()}});
        EXPECT_EQ(client.receiveReply(id), Server(Server::StopPortForwardAck{id}));
        auto started = client.receiveReply(id + 1);
        ASSERT_TRUE(started.getIf<Server::SetupPortForwardSuccess>());
        // The limit only ends a hang: an idle fetch takes milliseconds.
        EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", url}), "200");
    }
}

TEST_F(KestroSSHForwardTest, ListensOnLoopbackOnly) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    int localPort = forward(client, 2, "127.0.0.1", http_->port());
    // Every listening socket on that port, by its local address.
    std::istringstream lines(
        ChildProcess::checkedOutput({"ss", "-Htln", "sport = :" + std::to_string(localPort)}));
    std::vector<std::string> localAddresses;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string state, receiveQueue, sendQueue, local;
        fields >> state >> receiveQueue >> sendQueue >> local;
        localAddresses.push_back(local);
    }
    EXPECT_EQ(localAddresses, std::vector<std::string>{"127.0.0.1:" + std::to_string(localPort)});
}

TEST_F(KestroSSHForwardTest, HalfClosesTravelBothWays) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto digest = ServerSidePeer::tcpServer(sshd(), {"digest"});
    auto greet = ServerSidePeer::tcpServer(sshd(), {"greet"});
    int digestPort = forward(client, 2, "127.0.0.1", digest->port());
    int greetPort = forward(client, 3, "127.0.0.1", greet->port());

    // Local client ends its sending side, then still reads the server's answer.
    const std::string upload = patternBytes(5 * 1024 * 1024 + 7);
    int fd = connectToLoopback(digestPort);
    sendAll(fd, upload);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(receiveUntilEnd(fd), digestLine(upload) + "\n");
    ::close(fd);

    // The server ends its sending side; the local client sees the end, then
    // still sends, and the server receives all of it.
    fd = connectToLoopback(greetPort);
    EXPECT_EQ(receiveUntilEnd(fd), "hello\n");
    const std::string reply = patternBytes(1024 * 1024);
    sendAll(fd, reply);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(greet->process().readLine(30s), digestLine(reply));
    ::close(fd);
}

// Local clients that send a request and go away while the server side keeps
// its ends open and says nothing: KestroSSH lets go of them (after a
// shortened wait), and of clients that reset their connection at once.
TEST_F(KestroSSHForwardTest, ClientsThatLeaveASilentServerGiveTheirDescriptorsBack) {
    KestroSSHTestClient::Options options;
    options.setEnvironment = {{"KESTROSSH_FORWARD_SILENCE_MS", "300"}};
    KestroSSHTestClient client(options);
    logInWithKey(client, sshd());
    auto silent = ServerSidePeer::tcpServer(sshd(), {"sink", "3600"});
    int port = forward(client, 2, "127.0.0.1", silent->port());
    const int before = openDescriptors(client.pid());

    for (int i = 0; i < 20; ++i) {
        int fd = connectToLoopback(port);
        sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
        if (i % 2 == 0) {
            ::close(fd);
        } else {
            // A reset after the end of sending: the socket is gone for both ways.
            ::shutdown(fd, SHUT_WR);
            std::this_thread::sleep_for(20ms); // a window for the end to arrive first
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
    }
    EXPECT_TRUE(waitFor([&] { return openDescriptors(client.pid()) == before; }, 120s))
        << openDescriptors(client.pid()) << " descriptors open in KestroSSH, " << before << " before";
}

// Clients that send a large upload and end their sending side while the
// server has not begun to read: the rest of an upload waits for the server's
// window longer than the allowance for a silent server (here shortened), and
// must still arrive whole, with the end after it. Whether the client's end
// comes while the window is closed depends on how much the kernel's buffers
// took on the way, so the sizes go round it, each on a connection of its own.
TEST_F(KestroSSHForwardTest, UploadsThatASlowServerIsStillReadingArriveWhole) {
    KestroSSHTestClient::Options options;
    options.setEnvironment = {{"KESTROSSH_FORWARD_SILENCE_MS", "500"}};
    KestroSSHTestClient client(options);
    logInWithKey(client, sshd());
    auto reader = ServerSidePeer::tcpServer(sshd(), {"slow-digest", "65536", "100", "3"});
    const int port = forward(client, 2, "127.0.0.1", reader->port());
    std::vector<std::string> expected;
    std::vector<std::thread> uploads;
    std::vector<int> sockets;
    for (size_t size = 2048 * 1024; size <= 9216 * 1024; size += 512 * 1024) {
        const std::string upload = patternBytes(size + 7);
        expected.push_back(digestLine(upload));
        sockets.push_back(connectToLoopback(port));
        uploads.emplace_back([fd = sockets.back(), upload] {
            sendAll(fd, upload);
            ::shutdown(fd, SHUT_WR);
        });
    }
    for (std::thread& upload : uploads) {
        upload.join();
    }
    std::vector<std::string> arrived;
    for (size_t i = 0; i < expected.size(); ++i) {
        try {
            arrived.push_back(reader->process().readLine(60s).value_or("(no line)"));
        } catch (const std::exception& error) {
            arrived.push_back(error.what());
        }
    }
    std::sort(expected.begin(), expected.end());
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, expected);
    for (int fd : sockets) {
        ::close(fd);
    }
}

// A local client that ends its connection while KestroSSH's buffer toward the
// server is full (the server side takes nothing): poll reports the end at once
// again and again until it is handled, and KestroSSH must neither spin on it
// nor keep a socket that can carry nothing more. A reset ends the connection
// whatever its buffers hold; an orderly end after the server's own still
// brings the client's last bytes to the server once it reads.
TEST_F(KestroSSHForwardTest, ClientsThatEndWhileTheServerTakesNothingCostNoTime) {
    struct Case {
        std::string label;
        bool reset;
    };
    const std::vector<Case> cases = {
        {"a reset", true},
        {"both ways ended in order, the server's end first", false},
    };
    // Over the two seconds after the end: far above what ending a connection
    // costs, far below what a loop that spins costs, however busy the machine.
    constexpr auto mostRunnable = 1s;
    constexpr long mostWakeUps = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KestroSSHTestClient client;
        logInWithKey(client, sshd());
        // The origin reads nothing before the checks are over (after a reset,
        // never; else once this file is there).
        TemporaryDirectory releaseFolder("wendar-release-");
        ::chmod(releaseFolder.path().c_str(), 0755);
        const std::string release = releaseFolder.file("read");
        auto origin =
            ServerSidePeer::tcpServer(sshd(), c.reset ? std::vector<std::string>{"sink", "3600"}
                                                      : std::vector<std::string>{"ended-sink", release});
        int port = forward(client, 2, "127.0.0.1", origin->port());
        const int before = openDescriptors(client.pid());

        int fd = connectToLoopback(port);
        if (!c.reset) {
            timeval patience{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            char byte;
            ASSERT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server's end did not reach the client";
        }
        const size_t written = writeUntilKestroSSHStopsReading(fd, port);
        const std::optional<ProcessActivity> activityBefore = processActivity(client.pid());
        ASSERT_TRUE(activityBefore) << "no scheduling figures of KestroSSH";
        const auto ended = std::chrono::steady_clock::now();
        if (c.reset) {
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);

        if (c.reset) {
            EXPECT_TRUE(waitFor([&] { return openDescriptors(client.pid()) == before; }, 5s))
                << "KestroSSH keeps the reset socket";
        }
        std::this_thread::sleep_until(ended + 2s);
        const std::optional<ProcessActivity> activityAfter = processActivity(client.pid());
        ASSERT_TRUE(activityAfter) << "no scheduling figures of KestroSSH";
        EXPECT_LT(activityAfter->runnable - activityBefore->runnable, mostRunnable)
            << "KestroSSH spins on the ended socket";
        EXPECT_LT(activityAfter->wakeUps - activityBefore->wakeUps, mostWakeUps)
            << "KestroSSH wakes for the ended socket again and again";
        if (!c.reset) {
            std::ofstream(release).close();
            EXPECT_EQ(origin->process().readLine(60s), std::to_string(written))
                << "the client's last bytes did not reach the server";
            EXPECT_TRUE(waitFor([&] { return openDescriptors(client.pid()) == before; }))
                << "KestroSSH keeps the ended socket";
        }
    }
}

TEST_F(KestroSSHForwardTest, SlowReadersDoNotGrowMemory) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const size_t total = 256 * 1024 * 1024;
    auto source = ServerSidePeer::tcpServer(sshd(), {"source", std::to_string(total)});
    auto sink = ServerSidePeer::tcpServer(sshd(), {"sink", "5"});
    int sourcePort = forward(client, 2, "127.0.0.1", source->port());
    int sinkPort = forward(client, 3, "127.0.0.1", sink->port());
    long before = residentKilobytes(client.pid());

    // Download: the local client does not read for a while.
    int down = connectToLoopback(sourcePort);
    int bufferSize = 64 * 1024;
    ::setsockopt(down, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    // Upload: the local client writes as fast as it can while the server side
    // does not read for the first seconds.
    int up = connectToLoopback(sinkPort);
    std::thread writer([up] {
        std::string block = patternBytes(1024 * 1024);
        for (size_t sent = 0; sent < total; sent += block.size()) {
            sendAll(up, block);
        }
        ::shutdown(up, SHUT_WR);
    });
    std::this_thread::sleep_for(3s);
    long stalled = residentKilobytes(client.pid());

    std::string received = receiveUntilEnd(down);
    writer.join();
    EXPECT_EQ(sink->process().readLine(45s), std::to_string(total));
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(received == patternBytes(total)) << "the download arrived changed";
    ::close(down);
    ::close(up);

    // A stalled reader may cost buffers, never the stream's size. (AddressSanitizer
    // keeps freed memory in quarantine: resident sizes say nothing there.)
    if (!addressSanitized) {
        EXPECT_LT(stalled - before, 32 * 1024)
            << "KestroSSH grew by " << (stalled - before) << " kB while a reader stalled";
        EXPECT_LT(residentKilobytes(client.pid()) - before, 64 * 1024);
    }
}

TEST_F(KestroSSHForwardTest, RefusedRemoteEndClosesOnlyThatConnection) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const RefusingLoopbackPort refusing;
    int closedPort = forward(client, 2, "127.0.0.1", refusing.port());
    int fd = connectToLoopback(closedPort);
    EXPECT_EQ(receiveUntilEnd(fd), "") << "the local connection ends when the server cannot connect";
    ::close(fd);
    int httpPort = forward(client, 3, "127.0.0.1", http_->port());
    EXPECT_EQ(
        curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(httpPort) + "/"}),
        "200");
}

TEST_F(KestroSSHForwardTest, SecondLoginKeepsLiveForwards) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd(), 1);
    auto source = ServerSidePeer::tcpServer(sshd(), {"source", std::to_string(32 * 1024 * 1024)});
    int port = forward(client, 2, "127.0.0.1", source->port());
    int fd = connectToLoopback(port);
    char first[4096];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0) << "the transfer is live";

    logInWithKey(client, sshd(), 3);

    std::string rest = receiveUntilEnd(fd);
    EXPECT_GE(rest.size(), 32u * 1024 * 1024 - sizeof first);
    ::close(fd);
    EXPECT_TRUE(loopbackPortAccepts(port));
}

TEST_F(KestroSSHForwardTest, RequestsBeforeLoginAreRefused) {
    KestroSSHTestClient client;
    client.send(Client::SetupPortForward{1, 0, "127.0.0.1", 80});
    auto reply = client.receiveReply(1);
    ASSERT_TRUE(reply.getIf<Server::SetupPortForwardError>());
    EXPECT_NE(reply.getIf<Server::SetupPortForwardError>()->message.find("Not connected"), std::string::npos);
    client.send(Client::StopPortForward{2, 1234});
    EXPECT_EQ(client.receiveReply(2), Server(Server::StopPortForwardAck{2}));
}

// Clients that reset beside clients that connect: KestroSSH closes the reset
// one's socket and accepts the next within one loop round, under the same
// descriptor number, and the new client must be heard all along.
TEST_F(KestroSSHForwardTest, ClientsThatResetWhileOthersConnectLeaveTheOthersServed) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    const int port = forward(client, 2, "127.0.0.1", echo->port());
    // A limit that only ends a hang: an idle echo takes milliseconds.
    const timeval patience{60, 0};
    const auto exchange = [](int fd, const std::string& text) {
        sendAll(fd, text);
        std::string got(text.size(), '\0');
        size_t have = 0;
        while (have < got.size()) {
            const ssize_t n = ::recv(fd, &got[have], got.size() - have, 0);
            if (n <= 0) {
                break;
            }
            have += static_cast<size_t>(n);
        }
        return got.substr(0, have);
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const int reset = connectToLoopback(port);
                if (i % 2 == 1) {
                    sendAll(reset, "x");
                }
                const linger abortive{1, 0};
                ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                ::close(reset);
                const int kept = connectToLoopback(port);
                ::setsockopt(kept, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                const bool served = exchange(kept, "first\n") == "first\n" && exchange(kept, "second\n") == "second\n";
                ::close(kept);
                if (!served) {
                    ADD_FAILURE() << "a client that connected beside a reset one was not served, after " << i;
                    return;
                }
            }
        });
    }
    for (auto& thread : clients) {
        thread.join();
    }
}
