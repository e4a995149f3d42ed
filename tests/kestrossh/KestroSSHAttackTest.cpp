// KestroSSH as users and local programs treat it: connections that break
// while bytes are on their way, ProxyCommands that take their time, and local
// clients that come and go in every way a program may.
#include "platform/values/FileDescriptor.h"
#include "tests/kestrossh/KestroSSHSuite.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/ProcessList.h"
#include "tests/support/ScopedUserSSHFileText.h"
#include "tests/support/SystemPython.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WriteFile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace wendar;
using namespace wendar::test;

namespace {

class KestroSSHAttackTest : public TrustedKestroSSHSuite {};

int forwardTo(KestroSSHTestClient& client, uint32_t id, int port) {
    client.send(Client::SetupPortForward{id, 0, "127.0.0.1", port});
    const Server reply = client.receiveReply(id);
    const auto* success = reply.getIf<Server::SetupPortForwardSuccess>();
    if (success == nullptr) {
        throw std::runtime_error("the forward was refused: " + client.log());
    }
    return success->assignedLocalPort;
}

// Local clients that upload as fast as the forward takes until stopped.
class Uploaders {
public:
    Uploaders(int port, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this, port] {
                try {
                    FileDescriptor local(connectToLoopback(port));
                    std::string block(64 * 1024, 'u');
                    while (!stop_) {
                        pollfd watch{local.get(), POLLOUT, 0};
                        if (::poll(&watch, 1, 50) <= 0) {
                            continue;
                        }
                        if (::send(local.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                            errno != EAGAIN) {
                            return;
                        }
                    }
                } catch (const std::exception&) {
                }
            });
        }
    }
    ~Uploaders() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::vector<ProcessIdentity> newSessions(const SshdServer& sshd, const std::vector<ProcessIdentity>& earlier) {
    std::vector<ProcessIdentity> found;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (found.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const ProcessIdentity& session : ServerAnswersHeld::sessionsOf(sshd)) {
            if (std::find(earlier.begin(), earlier.end(), session) == earlier.end()) {
                found.push_back(session);
            }
        }
        if (found.empty()) {
            std::this_thread::sleep_for(10ms);
        }
    }
    return found;
}

} // namespace

// The server's side of the connection dies while local clients upload through
// a forward (a server rebooted, a session killed): the connection is lost, and
// the next login on the same KestroSSH goes through and carries a command.
// The loss must come while KestroSSH hands the uploads over, which takes a
// few tries.
TEST_F(KestroSSHAttackTest, ALoginAfterAConnectionLostMidUploadWorks) {
    auto sink = ServerSidePeer::tcpServer(sshd(), {"sink"});
    constexpr int rounds = 20;
    constexpr size_t uploaders = 32;
    KestroSSHTestClient client;
    uint32_t id = 1;
    const auto logIn = [&] {
        client.send(keyLoginRequest(sshd(), ++id, sshd().privateKeyPath()));
        return client.receiveReply(id) == Server(Server::InitialPrivateKeySuccess{id});
    };
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto earlier = ServerAnswersHeld::sessionsOf(sshd());
        ASSERT_TRUE(logIn()) << client.log();
        const int port = forwardTo(client, ++id, sink->port());
        const auto sessions = newSessions(sshd(), earlier);
        {
            Uploaders uploading(port, uploaders);
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + 37 * round));
            ProcessList::kill(sessions);
            // The loss shows: a command is refused as not connected.
            const auto lostBy = std::chrono::steady_clock::now() + 20s;
            bool lost = false;
            while (!lost && std::chrono::steady_clock::now() < lostBy) {
                client.send(Client::ExecuteCommand{++id, "true", std::nullopt});
                const Server answer = client.receiveReply(id, 20s);
                const auto* failure = answer.getIf<Server::ExecuteCommandFailure>();
                lost = failure != nullptr && failure->message.find("Not connected") != std::string::npos;
                if (!lost) {
                    std::this_thread::sleep_for(50ms);
                }
            }
            ASSERT_TRUE(lost) << client.log();
        }
        // Logged in again, and again later: a failure would not be a
        // passing one.
        if (!logIn()) {
            std::this_thread::sleep_for(1s);
            const bool later = logIn();
            FAIL() << "no login after the loss; one second later: " << (later ? "logged in" : "failed too")
                   << "\n" << client.log();
        }
        client.send(Client::ExecuteCommand{++id, "true", std::nullopt});
        ASSERT_TRUE(client.receiveReply(id).getIf<Server::ExecuteCommandSuccess>()) << client.log();
        client.send(Client::Disconnect{++id});
        ASSERT_EQ(client.receiveReply(id), Server(Server::DisconnectAck{id}));
    }
}

namespace {

// A ProxyCommand that notes its process number, ignores SIGTERM and either
// relays to the server ("relay") or takes and sends nothing ("silent").
const char* const attackRelayScript = R"(import os, signal, socket, sys, threading, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
port, pids, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
with open(pids, "a") as f:
    f.write("%d\n" % os.getpid())
if mode == "silent":
    while True:
        time.sleep(3600)
link = socket.create_connection(("127.0.0.1", port))
def down():
    try:
        while True:
            data = link.recv(65536)
            if not data:
                return
            while data:
                data = data[os.write(1, data):]
    except OSError:
        return
threading.Thread(target=down, daemon=True).start()
try:
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        link.sendall(data)
except OSError:
    pass
while True:
    time.sleep(3600)
)";

struct NotedProcess {
    pid_t pid = -1;
    int pidfd = -1;
    explicit NotedProcess(pid_t noted) : pid(noted), pidfd(int(::syscall(SYS_pidfd_open, noted, 0))) {}
    NotedProcess(const NotedProcess&) = delete;
    NotedProcess& operator=(const NotedProcess&) = delete;
    ~NotedProcess() {
        if (pidfd >= 0) {
            ::close(pidfd);
        }
    }
    bool isGone() const { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno == ESRCH; }
    void signal(int number) const { ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0); }
};

std::vector<pid_t> notedPids(const std::string& path) {
    std::istringstream lines(fileContents(path));
    return {std::istream_iterator<pid_t>(lines), std::istream_iterator<pid_t>()};
}

} // namespace

// A ProxyCommand that never answers (and ignores SIGTERM) holds a login that
// the application gives up: the Disconnect is answered within 3 s, the
// ProxyCommand is gone within the grace, and so is KestroSSH at Terminate.
// One that relays and then stops (SIGSTOP, as a jump tool suspended) holds
// neither the Disconnect nor the next login through a fresh one, nor the end.
TEST_F(KestroSSHAttackTest, AProxyCommandThatStopsOrNeverAnswersHoldsNothing) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    TemporaryDirectory folder("wendar-attack-proxy-");
    ASSERT_EQ(::chown(folder.path().c_str(), client().uid(), client().gid()), 0);
    ::chmod(folder.path().c_str(), 0755);
    const std::string relay = folder.file("relay.py");
    writeFile(relay, attackRelayScript, 0644);
    for (const std::string mode : {"silent", "relay"}) {
        SCOPED_TRACE(mode);
        const std::string pids = folder.file("pids-" + mode);
        ScopedUserSSHFileText config("config",
                                     "Host " + sshd().host() + "\n  ProxyCommand " + systemPython + " '" + relay +
                                         "' %p '" + pids + "' " + mode + "\n",
                                     clientHome());
        KestroSSHTestClient kestroSSH;
        kestroSSH.send(keyLoginRequest(sshd(), 1, sshd().privateKeyPath()));
        ASSERT_TRUE(waitFor([&] { return notedPids(pids).size() == 1; }, 30s)) << kestroSSH.log();
        std::deque<NotedProcess> relays;
        relays.emplace_back(notedPids(pids)[0]);
        if (mode == "relay") {
            ASSERT_EQ(kestroSSH.receiveReply(1), Server(Server::InitialPrivateKeySuccess{1})) << kestroSSH.log();
            auto sink = ServerSidePeer::tcpServer(sshd(), {"sink"});
            const int port = forwardTo(kestroSSH, 2, sink->port());
            {
                Uploaders uploading(port, 4);
                std::this_thread::sleep_for(300ms);
                relays.front().signal(SIGSTOP);
                std::this_thread::sleep_for(1500ms);
            }
        } else {
            std::this_thread::sleep_for(1s);
        }
        const auto asked = std::chrono::steady_clock::now();
        kestroSSH.send(Client::Disconnect{3});
        const Server ack = kestroSSH.receiveReply(3, 10s);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(ack, Server(Server::DisconnectAck{3})) << kestroSSH.log();
        EXPECT_LT(took, 3s) << kestroSSH.log();
        EXPECT_TRUE(waitFor([&] { return relays.front().isGone(); }, 5s)) << "the ProxyCommand is still there";
        // A fresh login through a new ProxyCommand of the same kind.
        kestroSSH.send(keyLoginRequest(sshd(), 4, sshd().privateKeyPath()));
        ASSERT_TRUE(waitFor([&] { return notedPids(pids).size() == 2; }, 30s)) << kestroSSH.log();
        relays.emplace_back(notedPids(pids)[1]);
        if (mode == "relay") {
            EXPECT_EQ(kestroSSH.receiveReply(4), Server(Server::InitialPrivateKeySuccess{4})) << kestroSSH.log();
            relays.back().signal(SIGSTOP);
        }
        const auto ending = std::chrono::steady_clock::now();
        kestroSSH.send(Client::Terminate{});
        EXPECT_TRUE(kestroSSH.process().waitFor(10s)) << kestroSSH.log();
        EXPECT_LT(std::chrono::steady_clock::now() - ending, 3s) << kestroSSH.log();
        for (const auto& left : relays) {
            EXPECT_TRUE(waitFor([&] { return left.isGone(); }, 1s)) << "ProxyCommand " << left.pid << " outlived KestroSSH";
            left.signal(SIGKILL);
            left.signal(SIGCONT);
        }
    }
}

// A client bound to the loopback interface (as curl --interface lo binds,
// SO_BINDTODEVICE) that half-closes without a word while its channel opens is
// still there and waits for the server's first word: it keeps its place and
// gets the word, as an unbound one does.
TEST_F(KestroSSHAttackTest, AClientBoundToLoopbackThatHalfClosesGetsTheServersWord) {
    auto greet = ServerSidePeer::tcpServer(sshd(), {"greet"});
    const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int port = forwardTo(client, 10, greet->port());
    ServerAnswersHeld held(sshd(), earlierSessions);
    const FileDescriptor local(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::setsockopt(local.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(local.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(300ms);
    ::shutdown(local.get(), SHUT_WR);
    std::this_thread::sleep_for(1s); // for KestroSSH to see the end, and ask again
    held.release();
    timeval timeout{30, 0};
    ::setsockopt(local.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(receiveUntilEnd(local.get()), "hello\n") << client.log();
    EXPECT_EQ(greet->process().readLine(30s), digestLine(""));
}

// A server that stops reading while uploads fill KestroSSH's socket and a
// thousand connections wait for their channels: the Disconnect is answered
// within 3 s, a command after it is refused at once, and Terminate ends
// KestroSSH within 3 s.
TEST_F(KestroSSHAttackTest, AStoppedServerHoldsNeitherTheDisconnectNorTheEnd) {
    auto sink = ServerSidePeer::tcpServer(sshd(), {"sink"});
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    const auto earlier = ServerAnswersHeld::sessionsOf(sshd());
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int uploads = forwardTo(client, 10, sink->port());
    const int waiting = forwardTo(client, 11, echo->port());
    Uploaders uploading(uploads, 8);
    std::this_thread::sleep_for(500ms);
    ServerAnswersHeld held(sshd(), earlier);
    std::vector<FileDescriptor> connections;
    for (int i = 0; i < 1000; ++i) {
        connections.emplace_back(connectToLoopback(waiting));
        sendAll(connections.back().get(), "request\n");
    }
    std::this_thread::sleep_for(2s);
    auto asked = std::chrono::steady_clock::now();
    client.send(Client::Disconnect{20});
    EXPECT_EQ(client.receiveReply(20, 30s), Server(Server::DisconnectAck{20})) << client.log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    client.send(Client::ExecuteCommand{21, "true", std::nullopt});
    EXPECT_TRUE(client.receiveReply(21, 3s).getIf<Server::ExecuteCommandFailure>());
    logInWithKey(client, sshd(), 22);
    held.release();
    ServerAnswersHeld heldAgain(sshd(), earlier); // the new login's session too
    asked = std::chrono::steady_clock::now();
    client.send(Client::Terminate{});
    EXPECT_TRUE(client.process().waitFor(10s)) << client.log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

// While the server holds its answers to the channel opens, clients that send
// a request and close at once, and clients that send one and half-close to
// wait for the answer, all wait for their channels: each closer's bytes reach
// the server whole, and each half-closer gets its answer.
TEST_F(KestroSSHAttackTest, ClientsThatSendAndCloseOrHalfCloseLoseNothingWhileChannelsOpen) {
    constexpr size_t each = 150;
    auto sink = ServerSidePeer::tcpServer(sshd(), {"sink"});
    auto digest = ServerSidePeer::tcpServer(sshd(), {"digest"});
    const auto earlier = ServerAnswersHeld::sessionsOf(sshd());
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int toSink = forwardTo(client, 10, sink->port());
    const int toDigest = forwardTo(client, 11, digest->port());
    ServerAnswersHeld held(sshd(), earlier);
    std::vector<FileDescriptor> halfClosed;
    for (size_t i = 0; i < each; ++i) {
        {
            FileDescriptor closer(connectToLoopback(toSink));
            sendAll(closer.get(), std::string(1000 + i, 'c'));
        }
        halfClosed.emplace_back(connectToLoopback(toDigest));
        sendAll(halfClosed.back().get(), "question " + std::to_string(i));
        ::shutdown(halfClosed.back().get(), SHUT_WR);
    }
    std::this_thread::sleep_for(2s);
    held.release();
    for (size_t i = 0; i < each; ++i) {
        timeval timeout{60, 0};
        ::setsockopt(halfClosed[i].get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        EXPECT_EQ(receiveUntilEnd(halfClosed[i].get()), digestLine("question " + std::to_string(i)) + "\n")
            << "half-closer " << i;
    }
    // The sink's threads print their counts (four digits each here) side by
    // side: the digits, joined, are the counts in some order.
    std::string digits;
    while (digits.size() < 4 * each) {
        const auto line = sink->process().readLine(60s);
        ASSERT_TRUE(line) << "the sink's connections ended early: " << digits;
        digits += *line;
    }
    std::multiset<size_t> counts;
    for (size_t at = 0; at + 4 <= digits.size(); at += 4) {
        counts.insert(std::stoul(digits.substr(at, 4)));
    }
    std::multiset<size_t> sent;
    for (size_t i = 0; i < each; ++i) {
        sent.insert(1000 + i);
    }
    EXPECT_EQ(counts, sent) << client.log().substr(0, 3000);
}

// A ProxyCommand whose shell starts the relay in the background and waits for
// it (a wrapper script), both ignoring SIGTERM: once KestroSSH has ended,
// neither is left running.
TEST_F(KestroSSHAttackTest, AProxyCommandsBackgroundRelayIsNotLeftRunning) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    TemporaryDirectory folder("wendar-attack-proxy-");
    ASSERT_EQ(::chown(folder.path().c_str(), client().uid(), client().gid()), 0);
    ::chmod(folder.path().c_str(), 0755);
    const std::string relay = folder.file("relay.py");
    writeFile(relay, attackRelayScript, 0644);
    const std::string pids = folder.file("pids");
    const std::string wrapper = folder.file("wrapper.sh");
    writeFile(wrapper, "trap '' TERM\nexec 3<&0\n" + std::string(systemPython) + " '" + relay + "' \"$1\" '" + pids +
                           "' relay <&3 &\nwait\n", 0644);
    ScopedUserSSHFileText config("config", "Host " + sshd().host() + "\n  ProxyCommand /bin/sh " + wrapper + " %p\n",
                                 clientHome());
    std::vector<std::unique_ptr<NotedProcess>> relays;
    {
        KestroSSHTestClient kestroSSH;
        kestroSSH.send(keyLoginRequest(sshd(), 1, sshd().privateKeyPath()));
        ASSERT_EQ(kestroSSH.receiveReply(1), Server(Server::InitialPrivateKeySuccess{1})) << kestroSSH.log();
        ASSERT_TRUE(waitFor([&] { return notedPids(pids).size() == 1; }, 30s)) << kestroSSH.log();
        relays.push_back(std::make_unique<NotedProcess>(notedPids(pids)[0]));
        kestroSSH.send(Client::Terminate{});
        EXPECT_TRUE(kestroSSH.process().waitFor(10s)) << kestroSSH.log();
        // Before the test client's end, which stops KestroSSH's whole process
        // group (a launcher does not).
        for (const auto& left : relays) {
            EXPECT_TRUE(waitFor([&] { return left->isGone(); }, 5s))
                << "the ProxyCommand's relay " << left->pid << " outlived KestroSSH";
            left->signal(SIGKILL);
        }
    }
}
