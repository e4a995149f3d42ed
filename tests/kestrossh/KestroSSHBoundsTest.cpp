// KestroSSH against an application that misbehaves (issue 11, items 2 to 4):
// a frame too long to be real, requests sent without reading the replies, and
// the secrets of a login left in memory.
#include "platform/values/Base64.h"
#include "platform/values/FileDescriptor.h"
#include "tests/kestrossh/KestroSSHSuite.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CopyForAnotherUser.h"
#include "tests/support/FreePort.h"
#include "tests/support/NetworkWithBlackHoles.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/TcpConnections.h"
#include "tests/support/WaitFor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace wendar;
using namespace wendar::test;

namespace {

class KestroSSHBoundsTest : public TrustedKestroSSHSuite {};

// Writes as much of bytes as the socket takes within the period; returns the count.
size_t writeFor(int fd, const std::vector<uint8_t>& bytes, size_t from, std::chrono::milliseconds period) {
    auto deadline = std::chrono::steady_clock::now() + period;
    size_t written = from;
    while (written < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break; // the other end is gone
        }
        pollfd watch{fd, POLLOUT, 0};
        ::poll(&watch, 1, 20);
    }
    return written;
}

} // namespace

TEST_F(KestroSSHBoundsTest, AFrameLongerThanTheMaximumClosesTheLink) {
    KestroSSHTestClient client;
    std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF, 0xFF};
    bytes.resize(4 + 8 * 1024 * 1024, 0x41);
    writeFor(client.socketFd(), bytes, 0, 5s);
    EXPECT_TRUE(client.waitForEndOfStream(10s)) << "KestroSSH keeps buffering a 4 GiB frame\n" << client.log();
    EXPECT_NE(client.log().find("refused a frame of 4294967295 bytes"), std::string::npos) << client.log();
    EXPECT_LT(residentKilobytes(client.pid()), 64 * 1024);
}

// A misframed stream (a frame one byte longer than it declares, then zeros)
// reads as a long run of empty frames, each one a message that cannot be
// decoded: the log tells of the run in two lines, not in a line for each.
TEST_F(KestroSSHBoundsTest, ARunOfUndecodableMessagesIsLoggedOnceWithItsCount) {
    KestroSSHTestClient client;
    const std::vector<uint8_t> first = Client(Client::StopPortForward{1, 1234}).encode();
    std::vector<uint8_t> bytes = {0, 0, 0, static_cast<uint8_t>(first.size())};
    bytes.insert(bytes.end(), first.begin(), first.end());
    // The byte too many and the zeros after it: four bytes make an empty frame.
    constexpr size_t emptyFrames = 100'000;
    bytes.resize(bytes.size() + 4 * emptyFrames, 0);
    const std::vector<uint8_t> last = Client(Client::StopPortForward{2, 1234}).encode();
    bytes.insert(bytes.end(), {0, 0, 0, static_cast<uint8_t>(last.size())});
    bytes.insert(bytes.end(), last.begin(), last.end());
    ASSERT_EQ(writeFor(client.socketFd(), bytes, 0, 60s), bytes.size());

    EXPECT_EQ(client.receiveReply(1), Server(Server::StopPortForwardAck{1}));
    EXPECT_EQ(client.receiveReply(2), Server(Server::StopPortForwardAck{2}))
        << "the stream after the run was lost";
    const std::string log = client.log();
    ASSERT_LT(std::count(log.begin(), log.end(), '\n'), 10) << "lines in the log";
    const std::string complaint =
        "KestroSSH: dropped a message that cannot be decoded: unknownMessageType(0)";
    EXPECT_EQ(log, complaint + "\n" + complaint + " (the same " + std::to_string(emptyFrames - 1) +
                       " more times in a row)\n");
}

namespace {

// The lowest descriptor number that the process leaves free: a limit of it
// leaves the process no descriptor to open.
rlim_t lowestFreeDescriptor(pid_t pid) {
    std::set<rlim_t> used;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        used.insert(std::stoul(entry->path().filename().string()));
    }
    rlim_t lowest = 0;
    while (used.count(lowest) > 0) {
        ++lowest;
    }
    return lowest;
}

// As /proc tells it ("Max open files"), and as the process's own account sets
// it: this program may lack the right to set another account's limits.
std::string softDescriptorLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::strlen("Max open files")));
            std::string soft;
            fields >> soft;
            return soft;
        }
    }
    return {};
}

void setSoftDescriptorLimit(pid_t pid, const std::string& limit) {
    const auto [uid, gid] = *KestroSSHTestClient::defaultRunAs;
    const std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(uid),
                                              "--regid=" + std::to_string(gid), "--clear-groups", "prlimit",
                                              "--pid", std::to_string(pid), "--nofile=" + limit + ":"};
    const ChildProcess::Result result = ChildProcess::run(command, {}, "");
    ASSERT_EQ(result.exitStatus, 0) << ChildProcess::describe(command) << ": " << result.standardError;
    ASSERT_EQ(softDescriptorLimit(pid), limit);
}

size_t linesBeginning(const std::string& log, const std::string& start) {
    size_t count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        count += line.rfind(start, 0) == 0 ? 1 : 0;
    }
    return count;
}

// The bound of all the forwards' connections under a descriptor limit: what
// is left of it beside KestroSSH's own, halved, and at most 2048.
size_t boundInAllUnder(const std::string& descriptorLimit) {
    const size_t limit = std::stoul(descriptorLimit);
    return std::clamp<size_t>((limit > 640 ? limit - 640 : 0) / 2, 16, 2048);
}

} // namespace

namespace {

// One frame of a stream that an application got wrong, and the reply
// KestroSSH owes for it (none for a frame that asks for none).
struct StreamFrame {
    std::vector<uint8_t> payload;
    std::optional<Server> owedReply;
    // KestroSSH logs a line for it: a complaint, or the line of a request.
    bool logged = true;
    // The reply's text (or port) is KestroSSH's or the server's own: only its
    // kind and id are known beforehand.
    bool replyVaries = false;
};

// The lines that what the application sends makes KestroSSH log, as they begin.
const char* const linesForTheApplication[] = {
    "dropped a message that cannot be decoded",
    "passphrase answer for unknown question",
    "Cannot open the agent socket ",
    "forward request ",
    "forwarding 127.0.0.1:",
    "stopped forwarding local port ",
    "already logged in to ",
    // What a local program's connections to a forward's port make it log.
    "could not open a forwarding channel to ",
    "cannot create a channel for a forwarded connection",
    "cannot accept on local port ",
    "connections to local port ",
};

// The lines for the application that the log accounts for: a line for one, a
// run's count line and a left-out line for their counts.
uint64_t complaintsTold(const std::string& log) {
    uint64_t told = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::string leftOut = "KestroSSH: left out of the log: ";
        if (const size_t run = line.find(" (the same "); run != std::string::npos) {
            told += std::stoull(line.substr(run + 11));
        } else if (line.rfind(leftOut, 0) == 0) {
            told += std::stoull(line.substr(leftOut.size()));
        } else if (std::any_of(std::begin(linesForTheApplication), std::end(linesForTheApplication),
                               [&](const char* start) {
                                   return line.rfind(std::string("KestroSSH: ") + start, 0) == 0;
                               })) {
            ++told;
        }
    }
    return told;
}

bool hasLineBeginning(const std::string& log, const std::string& start) {
    return log.rfind(start, 0) == 0 || log.find("\n" + start) != std::string::npos;
}

// The descriptors a process holds.
size_t openDescriptors(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        ++count;
    }
    return count;
}

// 127.0.0.1:port (0: any port).
sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A loopback port where nothing listens, held so that nothing will: connects
// to it are refused.
struct ClosedLoopbackPort {
    FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    ClosedLoopbackPort() {
        sockaddr_in address = loopbackAddress(0);
        socklen_t length = sizeof address;
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
};

// A local program that connects to 127.0.0.1:port and closes at once (or
// resets, or closes after a request), as fast as it can from a few threads,
// until stop() or until it has made the most connections it may. A connect
// that is not taken within 250 ms (the listener takes no more) is given up, as
// a client gives up.
class ConnectAndCloseFlood {
public:
    struct Options {
        int threads = 4;
        bool reset = false;
        uint64_t most = std::numeric_limits<uint64_t>::max();
        // Sends a request before it closes: a client that said nothing and
        // closed its socket costs KestroSSH no channel.
        bool request = false;
    };
    explicit ConnectAndCloseFlood(int port) : ConnectAndCloseFlood(port, Options{}) {}
    ConnectAndCloseFlood(int port, Options options) {
        for (int i = 0; i < options.threads; ++i) {
            threads_.emplace_back([this, port, options] {
                while (!stop_ && connections_ < options.most) {
                    const FileDescriptor local(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                    const timeval patience{0, 250000};
                    ::setsockopt(local.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
                    const sockaddr_in address = loopbackAddress(port);
                    if (::connect(local.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                        ++connections_;
                        if (options.request) {
                            ::send(local.get(), "request\n", 8, MSG_NOSIGNAL);
                        }
                        if (options.reset) {
                            const linger resetOnClose{1, 0};
                            ::setsockopt(local.get(), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
                        }
                    }
                }
                ++threadsDone_;
            });
        }
    }
    ~ConnectAndCloseFlood() { stop(); }
    bool done() const { return threadsDone_ == threads_.size(); }
    // Returns the connections made.
    uint64_t stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        return connections_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> connections_{0};
    std::atomic<size_t> threadsDone_{0};
    std::vector<std::thread> threads_;
};

// Such a flood of clients that close after a request for the period, while
// the application asks KestroSSH something every 100 ms and waits for the
// answer. KestroSSH's answers, descriptors and memory stay as they were;
// returns the connections made, each of which KestroSSH logs (within its
// log's bound).
uint64_t connectAndCloseBesideTheApplication(KestroSSHTestClient& client, int port,
                                             std::chrono::seconds period) {
    ConnectAndCloseFlood flood(port, {.request = true});
    std::chrono::steady_clock::duration slowest{};
    size_t mostDescriptors = 0;
    const auto end = std::chrono::steady_clock::now() + period;
    for (uint32_t id = 100; std::chrono::steady_clock::now() < end; ++id) {
        const auto askedAt = std::chrono::steady_clock::now();
        client.send(Client::StopPortForward{id, 1});
        EXPECT_EQ(client.receiveReply(id, 60s), Server(Server::StopPortForwardAck{id}));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - askedAt);
        mostDescriptors = std::max(mostDescriptors, openDescriptors(client.pid()));
        std::this_thread::sleep_for(100ms);
    }
    const uint64_t connections = flood.stop();
    const long peak = statusKilobytes(client.pid(), "VmHWM");
    std::printf("[ local connections ] %llu in %lld s; the slowest answer %.3f s, at most %zu descriptors, a "
                "peak of %ld KiB\n",
                static_cast<unsigned long long>(connections), static_cast<long long>(period.count()),
                std::chrono::duration<double>(slowest).count(), mostDescriptors, peak);
    EXPECT_LT(std::chrono::duration<double>(slowest).count(), 2.0)
        << "s that an application request waited behind the local connections";
    // The bound of the forwards' connections (2048) and a few of KestroSSH's own.
    EXPECT_LT(mostDescriptors, boundInAllUnder(softDescriptorLimit(client.pid())) + 64) << "descriptors held";
    if (!addressSanitized) { // AddressSanitizer keeps freed memory in quarantine
        EXPECT_LT(peak, 64 * 1024) << "KiB at the peak";
    }
    return connections;
}

size_t longestLine(const std::string& log) {
    size_t longest = 0;
    for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    return longest;
}

} // namespace

// However an application mixes its faults, or asks again and again for what
// fails or what logs a line, the log tells of it in a few short lines, and
// still at once of the first of each kind; every request that can be answered
// is answered, and every line left out is counted in some line.
TEST_F(KestroSSHBoundsTest, EveryMixOfFaultyMessagesIsLoggedInAFewLines) {
    const std::vector<uint8_t> setupPayload = Client(Client::SetupPortForward{0, 0, "ok", 80}).encode();
    auto withId = [](std::vector<uint8_t> payload, uint32_t id) {
        payload[1] = uint8_t(id >> 24);
        payload[2] = uint8_t(id >> 16);
        payload[3] = uint8_t(id >> 8);
        payload[4] = uint8_t(id);
        return payload;
    };
    auto malformedSetup = [](uint32_t id) {
        return Server(Server::SetupPortForwardError{id, "Malformed setupPortForward request"});
    };
    const StreamFrame empty{{}, std::nullopt};
    // Well-formed requests that fail, or succeed, each with a line of its own.
    const std::string longHost(60 * 1024, 'h');
    const std::string missingAgentPath = "/tmp/wendar-missing-agent-" + std::string(60 * 1024, 'p');
    const LoopbackListener taken = listenOnLoopback(1);
    const FileDescriptor takenSocket(taken.descriptor);
    const std::string inUse = "Local port " + std::to_string(taken.port) + " is already in use";
    auto logIn = [&](KestroSSHTestClient& client) { logInWithKey(client, sshd()); };
    int forwardedPort = 0;
    const ClosedLoopbackPort closed;
    ASSERT_NE(closed.port, 0);
    // A forward to a server port where nothing listens, set up as id 2.
    auto forwardTo = [&](const std::string& host) {
        return [&, host](KestroSSHTestClient& client) {
            logIn(client);
            client.send(Client::SetupPortForward{2, 0, host, closed.port});
            const Server reply = client.receiveReply(2);
            ASSERT_NE(reply.getIf<Server::SetupPortForwardSuccess>(), nullptr)
                << client.log().substr(0, 4000);
            forwardedPort = reply.getIf<Server::SetupPortForwardSuccess>()->assignedLocalPort;
        };
    };
    const struct {
        const char* name;
        std::function<StreamFrame(uint32_t id)> frame;
        // Lines that must be there, as they end and as they begin.
        std::vector<std::string> firstOfEachKind;
        std::vector<std::string> firstLinesBeginning = {};
        uint32_t frames = 10'000;
        std::function<void(KestroSSHTestClient&)> prepare = nullptr;
        // Seconds of local connections to the prepared forward, before the frames.
        std::chrono::seconds localConnections{0};
    } patterns[] = {
        {"one kind", [&](uint32_t) { return empty; }, {"unknownMessageType(0)"}},
        {"two kinds alternating",
         [](uint32_t id) {
             return StreamFrame{{uint8_t(id % 2 ? 0x50 : 0x51)}, std::nullopt};
         },
         {"unknownMessageType(80)", "unknownMessageType(81)"}},
        {"one kind between requests that are fine",
         [&](uint32_t id) {
             return id % 2 ? empty
                           : StreamFrame{Client(Client::StopPortForward{id, 1}).encode(),
                                         Server(Server::StopPortForwardAck{id}), false};
         },
         {"unknownMessageType(0)"}},
        {"a mix",
         [&](uint32_t id) {
             switch (id % 5) {
             case 0:
                 return empty;
             case 1:
                 return StreamFrame{{0xC8, 0, 0, 0, 1}, std::nullopt};
             case 2: { // cut inside the desired port
                 std::vector<uint8_t> cut = withId(setupPayload, id);
                 cut.resize(7);
                 return StreamFrame{cut, malformedSetup(id)};
             }
             case 3: { // a host that is not UTF-8
                 std::vector<uint8_t> foreign = withId(setupPayload, id);
                 foreign[11] = 0xFF;
                 foreign[12] = 0xFE;
                 return StreamFrame{foreign, malformedSetup(id)};
             }
             default:
                 return StreamFrame{Client(Client::PassphraseResponse{id, "pp"}).encode(), std::nullopt};
             }
         },
         {"unknownMessageType(0)", "unknownMessageType(200)", "truncatedPayload",
          "passphrase answer for unknown question 1004"}},
        {"agent connections to a missing socket at a long path",
         [&](uint32_t id) {
             return StreamFrame{Client(Client::ConnectKestroAgent{id, missingAgentPath}).encode(),
                                Server(Server::ConnectKestroAgentFailure{id, ""}), true, true};
         },
         {},
         {"KestroSSH: Cannot open the agent socket /tmp/wendar-missing-agent-ppp"},
         1'000,
         logIn},
        {"forwards on a local port in use",
         [&](uint32_t id) {
             return StreamFrame{Client(Client::SetupPortForward{id, taken.port, "127.0.0.1", 80}).encode(),
                                Server(Server::SetupPortForwardError{id, inUse})};
         },
         {"forward request 1000 failed: " + inUse},
         {},
         10'000,
         logIn},
        {"forwards to a long host past the bound",
         [&](uint32_t id) {
             const Client setup = Client::SetupPortForward{id, 0, longHost, 80};
             if (id < 1000 + 512) { // the bound of open forwards
                 return StreamFrame{setup.encode(), Server(Server::SetupPortForwardSuccess{id, 0}), true,
                                    true};
             }
             return StreamFrame{setup.encode(),
                                Server(Server::SetupPortForwardError{
                                    id, "Too many port forwards: at most 512 can be open at once"})};
         },
         {"forward request 1512 refused: 512 forwards are open"},
         {"KestroSSH: forwarding 127.0.0.1:"},
         2'000,
         logIn},
        {"setups and stops of a forward to a long host",
         [&](uint32_t id) {
             if (id % 2 == 0) {
                 return StreamFrame{Client(Client::StopPortForward{id, forwardedPort}).encode(),
                                    Server(Server::StopPortForwardAck{id})};
             }
             return StreamFrame{Client(Client::SetupPortForward{id, forwardedPort, longHost, 80}).encode(),
                                Server(Server::SetupPortForwardSuccess{id, forwardedPort})};
         },
         {},
         {"KestroSSH: stopped forwarding local port "},
         2'000,
         [&](KestroSSHTestClient& client) {
             logIn(client);
             client.send(Client::SetupPortForward{2, 0, longHost, 80});
             const Server reply = client.receiveReply(2);
             ASSERT_NE(reply.getIf<Server::SetupPortForwardSuccess>(), nullptr)
                 << client.log().substr(0, 4000);
             forwardedPort = reply.getIf<Server::SetupPortForwardSuccess>()->assignedLocalPort;
         }},
        {"logins where it is logged in already",
         [&](uint32_t id) {
             return StreamFrame{Client(Client::InitialPassword{id, sshd().host(), sshd().userName(),
                                                               sshd().port(), "unused"})
                                    .encode(),
                                Server(Server::InitialPasswordSuccess{id})};
         },
         {"already logged in to " + sshd().userName() + "@" + sshd().host() + ":" +
          std::to_string(sshd().port())},
         {},
         10'000,
         logIn},
        {"local connections to a forward to a closed port",
         [&](uint32_t) { return empty; },
         {},
         {"KestroSSH: could not open a forwarding channel to 127.0.0.1:" + std::to_string(closed.port) +
          ": "},
         0,
         forwardTo("127.0.0.1"),
         10s},
        {"local connections to a forward to a long host",
         [&](uint32_t) { return empty; },
         {},
         {"KestroSSH: could not open a forwarding channel to hhhhhhhh"},
         0,
         forwardTo(longHost),
         5s},
    };
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        KestroSSHTestClient client;
        if (pattern.prepare) {
            pattern.prepare(client);
            if (HasFatalFailure()) {
                continue;
            }
        }
        // What the preparation logged (a login) is not counted.
        const size_t logBefore = client.log().size();
        const auto startedAt = std::chrono::steady_clock::now();
        uint64_t complaints = 0;
        if (pattern.localConnections.count() > 0) {
            complaints +=
                connectAndCloseBesideTheApplication(client, forwardedPort, pattern.localConnections);
        }
        std::vector<uint8_t> bytes;
        struct OwedReply {
            Server reply;
            bool varies;
        };
        std::map<uint32_t, OwedReply> owed;
        auto add = [&](const StreamFrame& frame) {
            const std::vector<uint8_t> framed = frameMessagePayload(frame.payload);
            bytes.insert(bytes.end(), framed.begin(), framed.end());
            if (frame.owedReply) {
                owed.emplace(*replyId(*frame.owedReply), OwedReply{*frame.owedReply, frame.replyVaries});
            }
            complaints += frame.logged ? 1 : 0;
        };
        for (uint32_t id = 1000; id < 1000 + pattern.frames; ++id) {
            add(pattern.frame(id));
        }
        // A kind not seen before, after the flood, and a request that ends it.
        add({{0xEE}, std::nullopt});
        add({Client(Client::StopPortForward{1, 1}).encode(), Server(Server::StopPortForwardAck{1}), false});

        // The replies fit in the socket and KestroSSH's queue: it reads on. (A
        // reply tells of a long path as its line does, shortened.)
        const size_t written = writeFor(client.socketFd(), bytes, 0, 120s);
        EXPECT_EQ(written, bytes.size()) << client.log().substr(0, 4000);
        if (written != bytes.size()) {
            continue;
        }
        while (!owed.empty()) {
            const Server reply = client.receive(60s);
            const auto expected = owed.find(replyId(reply).value_or(0));
            if (expected == owed.end()) {
                ADD_FAILURE() << "an unexpected " << reply.caseName();
                continue;
            }
            if (expected->second.varies) {
                EXPECT_STREQ(reply.caseName(), expected->second.reply.caseName());
            } else {
                EXPECT_EQ(reply, expected->second.reply);
            }
            owed.erase(expected);
        }
        // What was left out is told once the bound lets a line through again.
        EXPECT_TRUE(
            waitFor([&] { return complaintsTold(client.log().substr(logBefore)) == complaints; }, 20s))
            << complaintsTold(client.log().substr(logBefore)) << " of " << complaints << " lines told\n"
            << client.log().substr(0, 4000);
        const std::string log = client.log();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
        const auto lines = std::count(log.begin(), log.end(), '\n');
        std::printf("[ %s ] %zu lines, %zu bytes for %llu complaints in %.1f s\n", pattern.name,
                    size_t(lines), log.size(), static_cast<unsigned long long>(complaints), seconds);
        // A few lines a second beside the first of each kind, far below a line a frame.
        EXPECT_LE(double(lines), 40 + 4 * seconds) << "lines in " << seconds << " s\n" << log.substr(0, 4000);
        // A long host or path the application gave is shortened in the line.
        EXPECT_LE(longestLine(log), 512u) << log.substr(0, 4000);
        std::vector<std::string> firstLines = pattern.firstOfEachKind;
        firstLines.push_back("unknownMessageType(238)");
        for (const std::string& first : firstLines) {
            EXPECT_NE(log.find(first + "\n"), std::string::npos) << first << " not told\n"
                                                                 << log.substr(0, 4000);
        }
        for (const std::string& start : pattern.firstLinesBeginning) {
            EXPECT_TRUE(hasLineBeginning(log, start)) << start << " not told\n" << log.substr(0, 4000);
        }
    }
}

TEST_F(KestroSSHBoundsTest, UnreadRepliesStopTheReadingUntilTheyDrain) {
    KestroSSHTestClient client;
    // One million disconnect requests (9 bytes each); each gets a 9-byte ack.
    constexpr size_t count = 1000000;
    std::vector<uint8_t> requests;
    requests.reserve(count * 9);
    for (size_t i = 0; i < count; ++i) {
        auto frame = Client(Client::Disconnect{static_cast<uint32_t>(i)}).encode();
        requests.insert(requests.end(), {0, 0, 0, static_cast<uint8_t>(frame.size())});
        requests.insert(requests.end(), frame.begin(), frame.end());
    }
    size_t written = writeFor(client.socketFd(), requests, 0, 3s);
    std::this_thread::sleep_for(500ms);
    long resident = residentKilobytes(client.pid());
    // It stops after about 16384 unwritten replies (plus what the socket
    // buffers hold); without the bound it takes every request it can read.
    EXPECT_LT(written / 9, 200000u) << "KestroSSH kept taking requests while nobody read a reply";
    EXPECT_LT(resident, 24 * 1024) << "KiB resident with " << written / 9 << " requests taken";

    // Reading the replies lets it take the rest, and every request is answered.
    size_t received = 0;
    uint8_t buffer[256 * 1024];
    auto deadline = std::chrono::steady_clock::now() + 45s;
    while (received < requests.size() && std::chrono::steady_clock::now() < deadline) {
        if (written < requests.size()) {
            written = writeFor(client.socketFd(), requests, written, 10ms);
        }
        pollfd watch{client.socketFd(), POLLIN, 0};
        if (::poll(&watch, 1, 100) > 0) {
            ssize_t n = ::recv(client.socketFd(), buffer, sizeof buffer, MSG_DONTWAIT);
            ASSERT_GT(n, 0) << client.log();
            received += static_cast<size_t>(n);
        }
    }
    EXPECT_EQ(written, requests.size());
    EXPECT_EQ(received, count * 9) << "every request gets its acknowledgement";
}

TEST_F(KestroSSHBoundsTest, AgentDataTheServerDoesNotTakeStopsTheReadingUntilItDrains) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto echo = ServerSidePeer::unixEchoServer(sshd());
    connectAgent(client, *echo);

    // 64 MiB for the agent in 1 MiB messages (a backend package); its echoes stay
    // unread, so the server soon takes nothing more.
    constexpr size_t piece = 1024 * 1024;
    constexpr size_t pieces = 64;
    std::vector<uint8_t> frames;
    for (size_t i = 0; i < pieces; ++i) {
        auto frame = frameMessagePayload(Client(Client::KestroAgentData{std::vector<uint8_t>(piece, uint8_t(i))}).encode());
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    size_t written = writeFor(client.socketFd(), frames, 0, 3s);
    // It stops after about 8 MiB waiting for the agent (plus what the SSH windows
    // and the sockets hold); without the bound it takes all it can read.
    EXPECT_LT(written, 40 * piece) << "KestroSSH kept taking agent data that the server did not take";

    // Reading the echoes lets it take the rest, and every byte comes back in order.
    std::vector<uint8_t> echoed;
    auto deadline = std::chrono::steady_clock::now() + 180s;
    while (echoed.size() < pieces * piece && std::chrono::steady_clock::now() < deadline) {
        if (written < frames.size()) {
            written = writeFor(client.socketFd(), frames, written, 10ms);
        }
        try {
            auto bytes = client.receiveAgentBytes(1, 200ms);
            echoed.insert(echoed.end(), bytes.begin(), bytes.end());
        } catch (const std::runtime_error&) {
            // Nothing within the moment: write more first.
        }
    }
    EXPECT_EQ(written, frames.size());
    ASSERT_EQ(echoed.size(), pieces * piece) << client.log();
    for (size_t i = 0; i < pieces; ++i) {
        ASSERT_EQ(echoed[i * piece], uint8_t(i));
        ASSERT_EQ(echoed[i * piece + piece - 1], uint8_t(i));
    }
}

// An agent that takes nothing in (stopped, or never reading) while more is
// sent for it than KestroSSH holds: the requests behind those bytes (a later
// question for the agent, another request, the end) wait only until KestroSSH
// gives up on the agent and closes its channel, not for ever; the application
// can connect an agent anew.
TEST_F(KestroSSHBoundsTest, AnAgentThatTakesNothingHoldsTheRequestsBehindItOnlyForAWhile) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto stuck = ServerSidePeer::unixEchoServer(sshd(), /*silent=*/true);
    connectAgent(client, *stuck, 4);

    // Far more than KestroSSH, the window and the sockets hold, then a question
    // for the agent and a request.
    std::vector<uint8_t> frames;
    for (size_t i = 0; i < 16; ++i) {
        auto frame = frameMessagePayload(
            Client(Client::KestroAgentData{std::vector<uint8_t>(1024 * 1024, uint8_t(i))}).encode());
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    for (const Client& after :
         {Client(Client::KestroAgentData{bytesOf("VERSION\n")}), Client(Client::StopPortForward{7, 1})}) {
        auto frame = frameMessagePayload(after.encode());
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(writeFor(client.socketFd(), frames, 0, 180s), frames.size())
        << "the requests behind the agent's bytes were never read\n"
        << client.log();
    EXPECT_EQ(client.receiveReply(7, 60s), Server(Server::StopPortForwardAck{7}));
    EXPECT_NE(client.log().find("KestroSSH: the agent took in nothing for 30 s while "), std::string::npos)
        << client.log();

    auto echo = ServerSidePeer::unixEchoServer(sshd());
    connectAgent(client, *echo, 5);
    client.send(Client::KestroAgentData{bytesOf("again")});
    EXPECT_EQ(textOf(client.receiveAgentBytes(5)), "again");
}

namespace {

// Texts that stand for a private key file in memory: each full line of its
// base64 body but the first (whose start every key of a type shares). libssh
// joins the lines when it decodes, so a joined copy holds them too.
std::vector<std::string> keyTextLines(const std::string& keyPath) {
    std::istringstream lines(fileContents(keyPath));
    std::vector<std::string> found;
    bool first = true;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("-----", 0) == 0) {
            continue;
        }
        if (!first && line.size() >= 40) {
            found.push_back(line);
        }
        first = false;
    }
    return found;
}

// The 32 secret bytes of an unencrypted ed25519 key file: its private key field
// (64 bytes) holds them followed by the public key, which the file has earlier.
std::string ed25519SecretBytes(const std::string& keyPath) {
    std::istringstream lines(fileContents(keyPath));
    std::string body;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("-----", 0) != 0) {
            body += line;
        }
    }
    std::optional<Bytes> decoded = base64Decoded(body);
    if (!decoded) {
        return {};
    }
    const std::string blob(decoded->begin(), decoded->end());
    const size_t publicAt = blob.find(std::string("\0\0\0\x20", 4));
    if (publicAt == std::string::npos) {
        return {};
    }
    const std::string publicKey = blob.substr(publicAt + 4, 32);
    const std::string privateField("\0\0\0\x40", 4);
    for (size_t at = blob.find(privateField); at != std::string::npos; at = blob.find(privateField, at + 1)) {
        if (blob.compare(at + 4 + 32, 32, publicKey) == 0) {
            return blob.substr(at + 4, 32);
        }
    }
    return {};
}

} // namespace

// A core dump of KestroSSH after a login holds no copy of the private key's
// text, of the passphrase or of the password it used.
TEST_F(KestroSSHBoundsTest, NoSecretSurvivesTheLogin) {
    // A sanitized process dumps the sanitizer's shadow memory too, which takes
    // ages, and its allocator keeps freed blocks as they were.
    if (addressSanitized) {
        GTEST_SKIP() << "core dumps are not searched under AddressSanitizer";
    }
    TemporaryDirectory folder("wendar-core-");
    const std::vector<std::string> plainKey = keyTextLines(sshd().privateKeyPath());
    std::vector<std::string> encryptedKey = keyTextLines(sshd().encryptedKeyPath());
    ASSERT_GE(plainKey.size(), 3u);
    const std::string secretBytes = ed25519SecretBytes(sshd().privateKeyPath());
    ASSERT_EQ(secretBytes.size(), 32u);
    ASSERT_GE(encryptedKey.size(), 3u);
    encryptedKey.push_back(sshd().keyPassphrase());

    auto leftInDump = [&](KestroSSHTestClient& client, const std::vector<std::string>& secrets) {
        const std::string core = folder.file("core-" + std::to_string(client.pid()));
        auto result = ChildProcess::run({"gcore", "-o", core, std::to_string(client.pid())});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        std::string dump = fileContents(core + "." + std::to_string(client.pid()));
        ::unlink((core + "." + std::to_string(client.pid())).c_str());
        EXPECT_GT(dump.size(), 0u);
        std::string found;
        for (const auto& secret : secrets) {
            if (dump.find(secret) != std::string::npos) {
                found += secret + "\n";
            }
        }
        return found;
    };

    {
        KestroSSHTestClient client;
        client.send(keyLoginRequest(sshd(), 1, sshd().privateKeyPath()));
        ASSERT_EQ(client.receiveReply(1), Server(Server::InitialPrivateKeySuccess{1})) << client.log();
        EXPECT_EQ(leftInDump(client, plainKey), "") << "left in memory after a login with a plain key";
        EXPECT_EQ(leftInDump(client, {secretBytes}), "") << "the key's secret bytes are left in memory";
    }
    {
        KestroSSHTestClient client;
        client.send(keyLoginRequest(sshd(), 2, sshd().encryptedKeyPath(), sshd().keyPassphrase()));
        ASSERT_EQ(client.receiveReply(2), Server(Server::InitialPrivateKeySuccess{2})) << client.log();
        EXPECT_EQ(leftInDump(client, encryptedKey), "") << "left in memory after a key login";
    }
    {
        KestroSSHTestClient client;
        // The passphrase as an answer to the question rather than in the request.
        client.send(keyLoginRequest(sshd(), 3, sshd().encryptedKeyPath()));
        auto question = client.receiveCase<Server::RequestPrivateKeyPassphrase>();
        client.send(Client::PassphraseResponse{question.id, sshd().keyPassphrase()});
        ASSERT_EQ(client.receiveReply(3), Server(Server::InitialPrivateKeySuccess{3})) << client.log();
        EXPECT_EQ(leftInDump(client, encryptedKey), "") << "left in memory after an answered question";
    }
    {
        KestroSSHTestClient client;
        client.send(Client::InitialPassword{4, sshd().host(), sshd().userName(), sshd().port(), sshd().password()});
        ASSERT_EQ(client.receiveReply(4), Server(Server::InitialPasswordSuccess{4})) << client.log();
        EXPECT_EQ(leftInDump(client, {sshd().password()}), "") << "left in memory after a password login";
    }
}

// An application that leaves while its agent data waits for a server that does
// not read (the intake is held and there is nothing to write to it) ends
// KestroSSH and its connection all the same.
TEST_F(KestroSSHBoundsTest, AnApplicationThatLeavesWhileItsAgentDataWaitsEndsKestroSSH) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto agent = ServerSidePeer::unixEchoServer(sshd(), /*silent=*/true);
    connectAgent(client, *agent);

    constexpr size_t piece = 1024 * 1024;
    std::vector<uint8_t> frames;
    for (size_t i = 0; i < 64; ++i) {
        auto frame = frameMessagePayload(Client(Client::KestroAgentData{std::vector<uint8_t>(piece, uint8_t(i))}).encode());
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    size_t written = writeFor(client.socketFd(), frames, 0, 3s);
    ASSERT_LT(written, frames.size()) << "KestroSSH took everything: its intake was never held";

    client.closeSocket();
    EXPECT_TRUE(client.process().waitFor(20s).has_value())
        << "KestroSSH still runs after the application left\n" << client.log();
    EXPECT_NE(client.log().find("the application closed the socket"), std::string::npos) << client.log();
}

// Forwards beyond the bound are refused with a clear error; stopping one makes
// room for another.
TEST_F(KestroSSHBoundsTest, ForwardsBeyondTheBoundAreRefused) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    constexpr uint32_t bound = 512;
    std::vector<Client> requests;
    for (uint32_t id = 10; id < 10 + bound; ++id) {
        requests.push_back(Client::SetupPortForward{id, 0, "127.0.0.1", 80});
    }
    client.sendTogether(requests);
    int firstPort = 0;
    for (uint32_t id = 10; id < 10 + bound; ++id) {
        auto reply = client.receiveReply(id);
        auto* success = reply.getIf<Server::SetupPortForwardSuccess>();
        ASSERT_NE(success, nullptr) << "forward " << id << " was refused below the bound\n" << client.log();
        if (firstPort == 0) {
            firstPort = success->assignedLocalPort;
        }
    }

    client.send(Client::SetupPortForward{1000, 0, "127.0.0.1", 80});
    EXPECT_EQ(client.receiveReply(1000),
              Server(Server::SetupPortForwardError{1000, "Too many port forwards: at most 512 can be open at once"}));

    client.send(Client::StopPortForward{1001, firstPort});
    ASSERT_EQ(client.receiveReply(1001), Server(Server::StopPortForwardAck{1001}));
    client.send(Client::SetupPortForward{1002, 0, "127.0.0.1", 80});
    EXPECT_NE(client.receiveReply(1002).getIf<Server::SetupPortForwardSuccess>(), nullptr) << client.log();
}

// A login that waits for its passphrase (the user may take their time) holds
// the logins sent after it. An application that sends login after login
// meanwhile gets the error for each past a few, at once, and KestroSSH's
// memory stays small; the few that waited are answered once the passphrase
// comes. Twice in one KestroSSH: the first question is cancelled (the user
// gave no passphrase), the logins that waited behind it leave the queue one
// by one, and as many wait behind the next question.
TEST_F(KestroSSHBoundsTest, OnlyAFewLoginsWaitBehindAPassphraseQuestion) {
    const std::string longText(60 * 1000, 'u');
    const std::vector<uint8_t> largeKey(4 * 1024 * 1024, 'k');
    const std::string refusal = "Too many logins are waiting for the one under way";
    // mayWait: far above the one or two logins a real application ever has
    // waiting, and their few KiB of texts and keys.
    const struct {
        const char* name;
        uint32_t logins;
        uint32_t mayWait;
        std::function<Client(uint32_t id)> login;
        std::function<Server(uint32_t id)> refused;
    } floods[] = {
        {"password logins with long texts", 1'500, 64,
         [&](uint32_t id) {
             return Client(Client::InitialPassword{id, sshd().host(), longText, sshd().port(), longText});
         },
         [&](uint32_t id) {
             return Server(Server::InitialPasswordError{id, refusal});
         }},
        {"key logins with large keys", 48, 8,
         [&](uint32_t id) {
             Client::InitialPrivateKey login;
             login.requestId = id;
             login.hostname = sshd().host();
             login.username = sshd().userName();
             login.port = sshd().port();
             login.privateKey = largeKey;
             return Client(std::move(login));
         },
         [&](uint32_t id) {
             return Server(Server::InitialPrivateKeyError{id, refusal});
         }},
    };
    // Far below what the logins of a flood hold (180 MB and 192 MiB).
    constexpr long peakBoundKilobytes = 64 * 1024;
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        KestroSSHTestClient client;
        const auto startedAt = std::chrono::steady_clock::now();
        size_t waitedBehindTheFirst = 0;
        for (const bool given : {false, true}) {
            SCOPED_TRACE(given ? "the passphrase given" : "the passphrase question cancelled");
            const uint32_t loginId = given ? 2 : 1;
            const uint32_t firstId = given ? 20'000 : 100;
            client.send(keyLoginRequest(sshd(), loginId, sshd().encryptedKeyPath()));
            const auto question = client.receiveCase<Server::RequestPrivateKeyPassphrase>();

            std::vector<uint8_t> bytes;
            for (uint32_t id = firstId; id < firstId + flood.logins; ++id) {
                const std::vector<uint8_t> framed = frameMessagePayload(flood.login(id).encode());
                bytes.insert(bytes.end(), framed.begin(), framed.end());
            }
            // Then a command, refused at once while not logged in: KestroSSH answers
            // in the order it reads, so once its answer is here every login of the
            // flood has been refused or waits.
            const uint32_t markId = 50'000 + loginId;
            const std::vector<uint8_t> mark =
                frameMessagePayload(Client(Client::ExecuteCommand{markId, "true", std::nullopt}).encode());
            bytes.insert(bytes.end(), mark.begin(), mark.end());
            // Written as the application would, reading what comes back meanwhile.
            std::map<uint32_t, Server> answered;
            size_t written = 0;
            const auto roundStartedAt = std::chrono::steady_clock::now();
            const auto deadline = roundStartedAt + 60s;
            while (!answered.contains(markId) && std::chrono::steady_clock::now() < deadline) {
                written = writeFor(client.socketFd(), bytes, written, 20ms);
                try {
                    for (;;) {
                        const Server reply = client.receive(5ms);
                        answered.emplace(replyId(reply).value_or(0), reply);
                    }
                } catch (const std::runtime_error&) {
                    // Nothing more for now.
                }
            }
            ASSERT_EQ(written, bytes.size()) << client.log().substr(0, 4000);
            ASSERT_TRUE(answered.contains(markId)) << client.log().substr(0, 4000);
            EXPECT_NE(answered.at(markId).getIf<Server::ExecuteCommandFailure>(), nullptr);
            answered.erase(markId);
            EXPECT_GE(answered.size(), flood.logins - flood.mayWait)
                << "logins answered while one waits for its passphrase";
            EXPECT_LT(answered.size(), flood.logins) << "no login waits behind the one under way";
            for (const auto& [id, reply] : answered) {
                EXPECT_EQ(reply, flood.refused(id));
            }
            // Counted once KestroSSH has read the whole flood: what its bounds let wait.
            const size_t waited = flood.logins - answered.size();
            if (given) {
                EXPECT_EQ(waited, waitedBehindTheFirst)
                    << "logins that wait once those that waited before have left the queue";
            } else {
                waitedBehindTheFirst = waited;
            }
            const long peak = statusKilobytes(client.pid(), "VmHWM");
            std::printf(
                "[ %s ] %zu of %u logins answered at once, a peak of %ld KiB, in %.1f s\n", flood.name,
                answered.size(), flood.logins, peak,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - roundStartedAt).count());
            if (!addressSanitized) { // AddressSanitizer keeps freed memory in quarantine
                EXPECT_LT(peak, peakBoundKilobytes)
                    << "KiB at the peak, with " << waited << " logins waiting";
            }

            // The answer comes: the login goes on or fails, and each login that waited is answered.
            if (given) {
                client.send(Client::PassphraseResponse{question.id, sshd().keyPassphrase()});
                EXPECT_EQ(client.receiveReply(loginId), Server(Server::InitialPrivateKeySuccess{loginId}))
                    << client.log();
            } else {
                client.send(Client::PassphraseResponse{question.id, std::nullopt});
                EXPECT_NE(client.receiveReply(loginId).getIf<Server::InitialPrivateKeyError>(), nullptr)
                    << client.log();
            }
            for (uint32_t id = firstId; id < firstId + flood.logins; ++id) {
                if (!answered.contains(id)) {
                    EXPECT_NO_THROW(client.receiveReply(id)) << "login " << id << " was never answered";
                }
            }
        }
        const std::string log = client.log();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
        EXPECT_LE(double(std::count(log.begin(), log.end(), '\n')), 40 + 4 * seconds) << log.substr(0, 4000);
        EXPECT_LE(longestLine(log), 512u) << log.substr(0, 4000);
    }
}

// A run of one complaint that nothing ends (the application sent nothing more
// after its flood) is still told with its count, once it has been quiet a moment.
TEST_F(KestroSSHBoundsTest, ARunThatNothingEndsIsToldOnceItHasBeenQuietAMoment) {
    KestroSSHTestClient client;
    constexpr size_t emptyFrames = 10'000;
    const std::vector<uint8_t> bytes(4 * emptyFrames, 0);
    ASSERT_EQ(writeFor(client.socketFd(), bytes, 0, 60s), bytes.size());
    const auto writtenAt = std::chrono::steady_clock::now();
    const std::string complaint =
        "KestroSSH: dropped a message that cannot be decoded: unknownMessageType(0)";
    const std::string told = complaint + "\n" + complaint + " (the same " + std::to_string(emptyFrames - 1) +
                             " more times in a row)\n";
    // A hang limit only: the quiet moment is a second, and KestroSSH may still be
    // reading the frames.
    EXPECT_TRUE(waitFor([&] { return client.log() == told; }, 10s)) << client.log();
    std::printf("[ run told ] %.1f s after the last frame was written\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - writtenAt).count());
}

namespace {

// Sets a receive timeout, so that a connection that is never served fails
// the test instead of hanging it.
void receiveWithin(int fd, std::chrono::seconds limit) {
    timeval timeout{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// True when the other end closed the connection within the period.
bool closedWithin(int fd, std::chrono::milliseconds period) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(period.count())) <= 0) {
        return false;
    }
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

} // namespace

namespace {

// A forward of the logged-in client to a port on the server's side; returns
// its local port.
int forwardTo(KestroSSHTestClient& client, uint32_t id, int port) {
    client.send(Client::SetupPortForward{id, 0, "127.0.0.1", port});
    const Server reply = client.receiveReply(id);
    const auto* success = reply.getIf<Server::SetupPortForwardSuccess>();
    if (success == nullptr) {
        throw std::runtime_error("the forward was refused: " + client.log());
    }
    return success->assignedLocalPort;
}

// What comes back on the connection up to the end of the first line, or what
// came before it was closed, reset or the limit ran out (then without "\n").
std::string receiveLine(int fd, std::chrono::seconds limit) {
    receiveWithin(fd, limit);
    std::string received;
    char byte;
    while (received.empty() || received.back() != '\n') {
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        received += byte;
    }
    return received;
}

// A request through a forward to the echo server and its answer, as an
// application makes it: true when the line came back.
bool askThrough(int port, const std::string& line, std::chrono::seconds limit) {
    try {
        const FileDescriptor local(connectToLoopback(port));
        sendAll(local.get(), line);
        return receiveLine(local.get(), limit) == line;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Waits until KestroSSH holds at most (or at least) count descriptors.
bool descriptorsReach(pid_t pid, size_t count, bool atMost, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        const size_t open = openDescriptors(pid);
        if (atMost ? open <= count : open >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace

namespace {

// Connects count clients to the port, then sends a request on each, waits
// for delay (the server's answers held meanwhile, when held is given), then
// reads each answer: every one is under way at once. Returns how many were
// served, and the first fault in fault.
size_t burstServed(int port, size_t count, std::chrono::milliseconds delay, ServerAnswersHeld* held,
                   std::string& fault) {
    std::vector<FileDescriptor> connections;
    for (size_t i = 0; i < count; ++i) {
        connections.emplace_back(connectToLoopback(port));
    }
    for (size_t i = 0; i < count; ++i) {
        sendAll(connections[i].get(), "request " + std::to_string(i) + "\n");
    }
    std::this_thread::sleep_for(delay);
    if (held != nullptr) {
        held->release();
    }
    size_t served = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string asked = "request " + std::to_string(i) + "\n";
        const std::string answer = receiveLine(connections[i].get(), 60s);
        if (answer == asked) {
            ++served;
        } else if (fault.empty()) {
            fault = "connection " + std::to_string(i) + " got \"" + answer + "\"";
        }
    }
    return served;
}

// A link between KestroSSH and the server: takes one connection on listening
// and passes its bytes to and from toServer, each after half the round trip
// (its end too). The way to the server can be held, as by a server that reads
// nothing: KestroSSH's bytes then stay in the kernel's buffers, and only as
// many as let through are read.
class ServerLink {
public:
    ServerLink(FileDescriptor listening, FileDescriptor toServer, std::chrono::milliseconds roundTrip)
        : listening_(std::move(listening)), toServer_(std::move(toServer)), oneWay_(roundTrip / 2),
          thread_([this] { run(); }) {}
    ~ServerLink() {
        stop_ = true;
        thread_.join();
    }

    // Reads count more of KestroSSH's bytes, then none (0: holds them now).
    void letThrough(size_t count) { allowance_ = count; }
    // Bytes still to be read of those let through.
    size_t stillToLetThrough() const { return allowance_; }
    void passAll() { allowance_ = all; }

private:
    struct Direction {
        int from;
        int to;
        // Bytes with the time they may go on; an empty string is the end.
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> queue;
        bool ended = false;
        bool shut = false;
    };

    // The test may hold the bytes or let more through meanwhile.
    void countLetThrough(size_t count) {
        size_t left = allowance_;
        while (left != all && !allowance_.compare_exchange_weak(left, left - std::min(left, count))) {
        }
    }

    void run() {
        FileDescriptor near(-1);
        while (!stop_ && !near.isValid()) {
            pollfd watch{listening_.get(), POLLIN, 0};
            if (::poll(&watch, 1, 100) > 0) {
                near = FileDescriptor(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
        }
        Direction directions[] = {{near.get(), toServer_.get(), {}}, {toServer_.get(), near.get(), {}}};
        char buffer[65536];
        while (!stop_ && !(directions[0].shut && directions[1].shut)) {
            const auto now = std::chrono::steady_clock::now();
            int timeout = 100;
            pollfd watches[2];
            for (int i = 0; i < 2; ++i) {
                const bool held = i == 0 && allowance_ == 0;
                watches[i] = {directions[i].from, short(directions[i].ended || held ? 0 : POLLIN), 0};
                if (!directions[i].queue.empty()) {
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                        directions[i].queue.front().first - now);
                    timeout = std::clamp(static_cast<int>(wait.count()), 0, timeout);
                }
            }
            ::poll(watches, 2, timeout);
            for (int i = 0; i < 2; ++i) {
                Direction& direction = directions[i];
                const size_t most = i == 0 ? std::min(sizeof buffer, allowance_.load()) : sizeof buffer;
                if (watches[i].revents != 0 && !direction.ended && most > 0) {
                    const ssize_t n = ::recv(direction.from, buffer, most, MSG_DONTWAIT);
                    if (i == 0 && n > 0) {
                        countLetThrough(size_t(n));
                    }
                    if (n > 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || n == 0) {
                        direction.ended = n <= 0;
                        direction.queue.emplace_back(std::chrono::steady_clock::now() + oneWay_,
                                                     n > 0 ? std::string(buffer, size_t(n)) : std::string());
                    }
                }
                while (!direction.queue.empty() && direction.queue.front().first <= std::chrono::steady_clock::now()) {
                    const std::string& bytes = direction.queue.front().second;
                    if (bytes.empty()) {
                        ::shutdown(direction.to, SHUT_WR);
                        direction.shut = true;
                    } else {
                        try {
                            sendAll(direction.to, bytes);
                        } catch (const std::runtime_error&) {
                            direction.shut = true;
                        }
                    }
                    direction.queue.pop_front();
                }
            }
        }
    }

    FileDescriptor listening_;
    FileDescriptor toServer_;
    std::chrono::milliseconds oneWay_;
    static constexpr size_t all = std::numeric_limits<size_t>::max();
    std::atomic<size_t> allowance_{all};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// In a network namespace of the test's own: a socket that listens on the
// server's address and port, the near end of a ServerLink.
FileDescriptor listeningAsTheServer(const SshdServer& server) {
    FileDescriptor listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.get(), 4) != 0) {
        throw std::runtime_error(std::string("cannot listen as the server: ") + std::strerror(errno));
    }
    return listening;
}

// How many of the connections the other end has closed.
size_t closedAmong(const std::vector<FileDescriptor>& connections) {
    size_t closed = 0;
    for (const FileDescriptor& local : connections) {
        closed += closedWithin(local.get(), 0ms) ? 1 : 0;
    }
    return closed;
}

// Asks through each connection in turn (the forward to the echo server) and
// closes it once answered; returns how many were served.
size_t servedOneByOne(std::vector<FileDescriptor>& connections) {
    size_t served = 0;
    for (size_t i = 0; i < connections.size(); ++i) {
        const std::string line = "request " + std::to_string(i) + "\n";
        try {
            sendAll(connections[i].get(), line);
            served += receiveLine(connections[i].get(), 60s) == line ? 1 : 0;
        } catch (const std::runtime_error&) {
        }
        connections[i].close();
    }
    return served;
}

} // namespace

// A burst of connections to one forward, as a load test, a connection pool or
// a page with many resources opens them: each is served, none closed
// unserved, also while the server holds its answers to the channel opens a
// while (a busy server), so that every one of them waits for its channel at
// once.
TEST_F(KestroSSHBoundsTest, EveryConnectionOfABurstToOneForwardIsServed) {
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    const struct {
        const char* name;
        size_t connections;
        std::chrono::milliseconds held;
    } rows[] = {
        {"100 at once", 100, 0ms},
        {"200 at once", 200, 0ms},
        {"100 at once while the server holds its answers", 100, 1500ms},
        {"200 at once while the server holds its answers", 200, 1500ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
        KestroSSHTestClient client;
        logInWithKey(client, sshd());
        const int port = forwardTo(client, 10, echo->port());
        std::optional<ServerAnswersHeld> held;
        if (row.held > 0ms) {
            held.emplace(sshd(), earlierSessions);
        }
        std::string fault;
        const size_t served = burstServed(port, row.connections, row.held, held ? &*held : nullptr, fault);
        std::printf("[ burst ] %s: %zu of %zu served\n", row.name, served, row.connections);
        EXPECT_EQ(served, row.connections) << fault << "\n" << client.log().substr(0, 4000);
    }
}

// The same over a link with a round trip of 600 ms between KestroSSH and the
// server (a network namespace of the test's own, where the server's address
// leads to a link that passes each byte on after half the round trip): every
// channel open takes that long, and every connection of the burst is served.
TEST_F(KestroSSHBoundsTest, EveryConnectionOfABurstToOneForwardOverAFarLinkIsServed) {
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    for (const size_t connections : {100, 200}) {
        SCOPED_TRACE(std::to_string(connections) + " at once");
        FileDescriptor toServer(connectToLoopback(sshd().port()));
        const auto missing = runInNetworkWithBlackHoles("127.0.0.1 localhost\n", [&] {
            ServerLink link(listeningAsTheServer(sshd()), std::move(toServer), 600ms);
            KestroSSHTestClient client;
            const auto loggedInFrom = std::chrono::steady_clock::now();
            logInWithKey(client, sshd());
            const double login = std::chrono::duration<double>(std::chrono::steady_clock::now() - loggedInFrom).count();
            EXPECT_GT(login, 1.2) << "s for the login: the link is not far";
            const int port = forwardTo(client, 10, echo->port());
            const auto startedAt = std::chrono::steady_clock::now();
            std::string fault;
            const size_t served = burstServed(port, connections, 0ms, nullptr, fault);
            std::printf("[ burst ] %zu at once over a 600 ms round trip: %zu served in %.1f s (the login took %.1f s)\n",
                        connections, served,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count(), login);
            EXPECT_EQ(served, connections) << fault << "\n" << client.log().substr(0, 4000);
        });
        if (missing) {
            GTEST_SKIP() << "no network namespace of the test's own: " << *missing;
        }
    }
}


// A forward whose connections all wait for the server (here: it answers
// nothing until released) takes no more than its bound of them, the bound of
// all the forwards (2048 at the usual descriptor limit); the rest wait in the
// kernel's queue, none closed, and another forward still takes its own. Once
// the server answers, every one is served.
TEST_F(KestroSSHBoundsTest, AForwardTakesNoMoreThanItsBoundAndLeavesAnotherItsOwn) {
    constexpr size_t past = 76;
    constexpr size_t others = 20;
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int full = forwardTo(client, 10, echo->port());
    const int other = forwardTo(client, 11, echo->port());
    const size_t bound = boundInAllUnder(softDescriptorLimit(client.pid()));
    const size_t idle = openDescriptors(client.pid());
    ServerAnswersHeld held(sshd(), earlierSessions);
    std::vector<FileDescriptor> connections;
    for (size_t i = 0; i < bound + past; ++i) {
        connections.emplace_back(connectToLoopback(full));
    }
    EXPECT_TRUE(descriptorsReach(client.pid(), idle + bound, false, 60s)) << openDescriptors(client.pid());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(openDescriptors(client.pid()), idle + bound) << "descriptors of the full forward's connections";
    for (size_t i = 0; i < others; ++i) {
        connections.emplace_back(connectToLoopback(other));
    }
    EXPECT_TRUE(descriptorsReach(client.pid(), idle + bound + others, false, 30s))
        << openDescriptors(client.pid()) << ": the other forward's connections were not taken";
    EXPECT_EQ(closedAmong(connections), 0u) << "connections closed while they waited";
    held.release();
    EXPECT_EQ(servedOneByOne(connections), connections.size()) << client.log().substr(0, 4000);
}

// A server that reads a little and stops again (a busy one), while more
// channel opens wait in KestroSSH than the socket takes: KestroSSH sends what
// fits, keeps the rest, and meanwhile answers the application and takes the
// connections of another forward. Once the server reads again, every
// connection is served.
TEST_F(KestroSSHBoundsTest, AServerThatStopsReadingHoldsUpNeitherTheApplicationNorAnotherForward) {
    constexpr size_t forwards = 8;
    constexpr size_t perForward = 100;
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    FileDescriptor toServer(connectToLoopback(sshd().port()));
    const auto missing = runInNetworkWithBlackHoles("127.0.0.1 localhost\n", [&] {
        FileDescriptor listening = listeningAsTheServer(sshd());
        // A small window: the kernel's buffers on both ends hold a few KB of
        // KestroSSH's bytes, and the channel opens of the connections below
        // (about 96 bytes each, 75 KB) mostly wait in KestroSSH.
        const int window = 4096;
        ASSERT_EQ(::setsockopt(listening.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
        ServerLink link(std::move(listening), std::move(toServer), 0ms);
        KestroSSHTestClient client;
        logInWithKey(client, sshd());
        std::vector<int> ports;
        for (uint32_t id = 10; id <= 10 + forwards; ++id) {
            ports.push_back(forwardTo(client, id, echo->port()));
        }
        const int other = ports.back();
        ports.pop_back();
        const size_t idle = openDescriptors(client.pid());
        link.letThrough(0);
        std::vector<FileDescriptor> connections;
        for (size_t i = 0; i < forwards * perForward; ++i) {
            connections.emplace_back(connectToLoopback(ports[i % forwards]));
        }
        ASSERT_TRUE(descriptorsReach(client.pid(), idle + connections.size(), false, 60s))
            << openDescriptors(client.pid()) << ": the connections were not taken";
        // More than the kernel held: the socket polls writable again, and what
        // KestroSSH holds is more than it then takes.
        link.letThrough(32 * 1024);
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (link.stillToLetThrough() > 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(link.stillToLetThrough(), 0u) << "bytes KestroSSH did not send";
        client.send(Client::StopPortForward{50, 1});
        EXPECT_EQ(client.receiveReply(50, 30s), Server(Server::StopPortForwardAck{50}));
        connections.emplace_back(connectToLoopback(other));
        EXPECT_TRUE(descriptorsReach(client.pid(), idle + connections.size(), false, 30s))
            << openDescriptors(client.pid()) << ": the other forward's connection was not taken";
        EXPECT_EQ(closedAmong(connections), 0u) << "connections closed while they waited";
        link.passAll();
        EXPECT_EQ(servedOneByOne(connections), connections.size()) << client.log().substr(0, 4000);
    });
    if (missing) {
        GTEST_SKIP() << "no network namespace of the test's own: " << *missing;
    }
}


// Once the forwards' connections together fill the bound of all (here 40:
// KestroSSH's descriptor limit lowered to 640 kept for the rest and twice
// 40), a forward still has its share of it, so that none takes another's:
// half of it with two forwards holding connections, a third with three. The
// others wait in the kernel's queue, and every one is served once the server
// answers (here: it answers nothing until released).
TEST_F(KestroSSHBoundsTest, PastTheBoundOfAllEachForwardStillHasItsShare) {
    constexpr size_t inAll = 40;
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    std::vector<int> ports;
    for (uint32_t id = 10; id < 13; ++id) {
        ports.push_back(forwardTo(client, id, echo->port()));
    }
    const std::string usual = softDescriptorLimit(client.pid());
    setSoftDescriptorLimit(client.pid(), std::to_string(640 + 2 * inAll));
    const size_t idle = openDescriptors(client.pid());
    ServerAnswersHeld held(sshd(), earlierSessions);
    std::vector<FileDescriptor> connections;
    const struct {
        size_t connections;
        size_t taken;
    } forwards[] = {{60, inAll}, {30, inAll / 2}, {30, inAll / 3}};
    size_t takenInAll = 0;
    for (size_t forward = 0; forward < std::size(forwards); ++forward) {
        SCOPED_TRACE("forward " + std::to_string(forward + 1));
        for (size_t i = 0; i < forwards[forward].connections; ++i) {
            connections.emplace_back(connectToLoopback(ports[forward]));
        }
        takenInAll += forwards[forward].taken;
        EXPECT_TRUE(descriptorsReach(client.pid(), idle + takenInAll, false, 60s)) << openDescriptors(client.pid());
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(openDescriptors(client.pid()), idle + takenInAll) << "descriptors of the connections taken";
    }
    EXPECT_EQ(closedAmong(connections), 0u) << "connections closed while they waited";
    held.release();
    EXPECT_EQ(servedOneByOne(connections), connections.size()) << client.log().substr(0, 4000);
    setSoftDescriptorLimit(client.pid(), usual);
}

// Local clients that leave while their channel still waits for the server
// (here: it answers nothing until released) give their places and
// descriptors up: at once when they reset or close without a word (here the
// allowance below is ten minutes, far past the wait), after the allowance for
// a client that has ended its sending side (here 2 s) when they close after a
// request (one that only half-closed may still read the answer). A connection
// made then waits for its channel, and is served once the server answers.
TEST_F(KestroSSHBoundsTest, ClientsThatLeaveWhileTheirChannelOpensGiveTheirPlacesUp) {
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    constexpr size_t leaving = 150;
    const struct {
        const char* name;
        bool reset;
        bool request;
        const char* silenceAllowanceMs;
    } rows[] = {
        {"clients that reset", true, true, "600000"},
        {"clients that close", false, true, "2000"},
        {"clients that close without a word", false, false, "600000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
        KestroSSHTestClient::Options options;
        options.setEnvironment = {{"KESTROSSH_FORWARD_SILENCE_MS", row.silenceAllowanceMs}};
        KestroSSHTestClient client(options);
        logInWithKey(client, sshd());
        const int port = forwardTo(client, 10, echo->port());
        const size_t idle = openDescriptors(client.pid());
        ServerAnswersHeld held(sshd(), earlierSessions);
        std::vector<FileDescriptor> clients;
        for (size_t i = 0; i < leaving; ++i) {
            clients.emplace_back(connectToLoopback(port));
            if (row.request) {
                sendAll(clients.back().get(), "request\n");
            }
        }
        ASSERT_TRUE(descriptorsReach(client.pid(), idle + leaving, false, 60s))
            << openDescriptors(client.pid()) << " descriptors: KestroSSH did not take every connection\n"
            << client.log().substr(0, 4000);
        const auto leftAt = std::chrono::steady_clock::now();
        for (FileDescriptor& local : clients) {
            if (row.reset) {
                const linger resetOnClose{1, 0};
                ::setsockopt(local.get(), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
            }
            local.close();
        }
        EXPECT_TRUE(descriptorsReach(client.pid(), idle, true, 60s))
            << openDescriptors(client.pid()) << " descriptors, " << idle << " before";
        std::printf("[ places ] %s: freed %.2f s after they left\n", row.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - leftAt).count());
        const FileDescriptor later(connectToLoopback(port));
        sendAll(later.get(), "later\n");
        EXPECT_FALSE(closedWithin(later.get(), 1000ms)) << "a connection made after they left";
        held.release();
        EXPECT_EQ(receiveLine(later.get(), 60s), "later\n") << client.log().substr(0, 4000);
    }
}

// A local program connects to one forward and closes, as fast as it can
// (a page that reconnects to a stopped backend, a broken pool): the
// application's own requests through that forward are served, if later, and
// never reset; those through another forward are answered within 2 s;
// KestroSSH's descriptors stay within the forward's bound and its log small;
// once the flood stops, both forwards answer at once.
TEST_F(KestroSSHBoundsTest, AFloodOfConnectionsToOneForwardLocksTheApplicationOutOfNone) {
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    auto otherEcho = ServerSidePeer::tcpServer(sshd(), {"echo"});
    const ClosedLoopbackPort closed;
    const struct {
        const char* name;
        bool floodedForwardAnswers;
        // Between KestroSSH and the server (see ServerLink); none for loopback.
        std::chrono::milliseconds roundTrip;
    } rows[] = {
        {"a forward to a closed port", false, 0ms},
        {"a forward to an answering server", true, 0ms},
        {"a forward to an answering server over a link with a 600 ms round trip", true, 600ms},
    };
    auto flood = [&](const auto& row, KestroSSHTestClient& client) {
        const double roundTrip = std::chrono::duration<double>(row.roundTrip).count();
        const int flooded = forwardTo(client, 10, row.floodedForwardAnswers ? echo->port() : closed.port);
        const int other = forwardTo(client, 11, otherEcho->port());
        const size_t logBefore = client.log().size();

        ConnectAndCloseFlood localFlood(flooded);
        std::atomic<bool> stop{false};
        // The application's requests through the flooded forward, one after another.
        std::atomic<size_t> askedThroughFlooded{0};
        std::atomic<size_t> servedThroughFlooded{0};
        std::thread application([&] {
            while (row.floodedForwardAnswers && !stop) {
                ++askedThroughFlooded;
                if (askThrough(flooded, "through the flooded forward\n", 120s)) {
                    ++servedThroughFlooded;
                }
            }
        });
        std::chrono::steady_clock::duration slowest{};
        size_t answeredThroughOther = 0;
        size_t askedThroughOther = 0;
        size_t mostDescriptors = 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            const auto askedAt = std::chrono::steady_clock::now();
            ++askedThroughOther;
            answeredThroughOther += askThrough(other, "through the other forward\n", 30s) ? 1 : 0;
            slowest = std::max(slowest, std::chrono::steady_clock::now() - askedAt);
            mostDescriptors = std::max(mostDescriptors, openDescriptors(client.pid()));
            std::this_thread::sleep_for(200ms);
        }
        const uint64_t floodConnections = localFlood.stop();
        stop = true;
        application.join();
        std::printf("[ flood ] %s: %llu connections in 10 s; through the other forward %zu of %zu answered, the "
                    "slowest in %.3f s; through the flooded one %zu of %zu; at most %zu descriptors\n",
                    row.name, static_cast<unsigned long long>(floodConnections), answeredThroughOther,
                    askedThroughOther, std::chrono::duration<double>(slowest).count(), servedThroughFlooded.load(),
                    askedThroughFlooded.load(), mostDescriptors);
        EXPECT_EQ(answeredThroughOther, askedThroughOther) << "requests through the other forward";
        EXPECT_LT(std::chrono::duration<double>(slowest).count(), 2.0 + 3 * roundTrip)
            << "s for a request through the other forward";
        EXPECT_EQ(servedThroughFlooded.load(), askedThroughFlooded.load()) << "requests through the flooded forward";
        // The bound of the forwards' connections (2048) and a few of KestroSSH's own.
        EXPECT_LT(mostDescriptors, boundInAllUnder(softDescriptorLimit(client.pid())) + 64)
            << "descriptors held";
        const std::string log = client.log();
        EXPECT_LT(log.size() - logBefore, 16u * 1024u) << log.substr(logBefore, 4000);

        // Once it stops, both forwards answer soon: the other at once, the
        // flooded one once the connections that it holds (up to the bound of
        // all) and that the kernel queued before this one (up to its listen
        // queue's) have been served, as any busy server serves them.
        for (const int port : {other, flooded}) {
            if (port == flooded && !row.floodedForwardAnswers) {
                continue;
            }
            const auto afterAt = std::chrono::steady_clock::now();
            EXPECT_TRUE(askThrough(port, "after the flood\n", 30s));
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - afterAt).count();
            std::printf("[ flood ] after it, through the %s forward in %.3f s\n", port == other ? "other" : "flooded",
                        seconds);
            EXPECT_LT(seconds, (port == other ? 2.0 : 30.0) + 3 * roundTrip)
                << "s for a request after the flood through the " << (port == other ? "other" : "flooded")
                << " forward";
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.roundTrip == 0ms) {
            KestroSSHTestClient client;
            logInWithKey(client, sshd());
            flood(row, client);
            continue;
        }
        FileDescriptor toServer(connectToLoopback(sshd().port()));
        const auto missing = runInNetworkWithBlackHoles("127.0.0.1 localhost\n", [&] {
            ServerLink link(listeningAsTheServer(sshd()), std::move(toServer), row.roundTrip);
            KestroSSHTestClient client;
            logInWithKey(client, sshd());
            flood(row, client);
        });
        if (missing) {
            GTEST_SKIP() << "no network namespace of the test's own: " << *missing;
        }
    }
}

// A client that ends its sending side without a word while its channel opens
// (here: the server holds its answers a moment) may still wait for the
// server's first word: it keeps its place, and gets the word.
TEST_F(KestroSSHBoundsTest, AClientThatHalfClosesWhileItsChannelOpensGetsTheServersWord) {
    auto greet = ServerSidePeer::tcpServer(sshd(), {"greet"});
    const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int port = forwardTo(client, 10, greet->port());
    const size_t idle = openDescriptors(client.pid());
    ServerAnswersHeld held(sshd(), earlierSessions);
    const FileDescriptor local(connectToLoopback(port));
    ASSERT_TRUE(descriptorsReach(client.pid(), idle + 1, false, 10s)) << "the client was not taken";
    ::shutdown(local.get(), SHUT_WR);
    std::this_thread::sleep_for(500ms); // for KestroSSH to see the end
    EXPECT_EQ(openDescriptors(client.pid()), idle + 1) << "descriptors: the half-closed client's place";
    held.release();
    receiveWithin(local.get(), 30s);
    EXPECT_EQ(receiveUntilEnd(local.get()), "hello\n");
    EXPECT_EQ(greet->process().readLine(30s), digestLine(""));
}

// A local program connects to one forward and closes, as fast as it can for
// 30 s, while the application asks through that same forward again and
// again: each request waits behind only a few of the program's connections,
// not behind all that the forward may hold, so that most are answered within
// a second and none takes more than 5 s; 2 s after the flood a request is
// answered within a second.
TEST_F(KestroSSHBoundsTest, AFloodOfConnectionsToAForwardLeavesItsOwnRequestsAnsweredSoon) {
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int port = forwardTo(client, 10, echo->port());
    // Seconds until the answer came; one that never came counts as endless.
    const auto secondsToAsk = [port](const std::string& line) {
        const auto askedAt = std::chrono::steady_clock::now();
        if (!askThrough(port, line, 30s)) {
            return std::numeric_limits<double>::infinity();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - askedAt).count();
    };
    std::vector<double> during;
    ConnectAndCloseFlood flood(port, {.threads = 1});
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        during.push_back(secondsToAsk("during the flood\n"));
        std::this_thread::sleep_for(200ms);
    }
    const uint64_t floodConnections = flood.stop();
    std::this_thread::sleep_for(2s);
    const double after = secondsToAsk("after the flood\n");
    std::sort(during.begin(), during.end());
    const double median = during[during.size() / 2];
    std::printf("[ flood ] %llu connections in 30 s; %zu requests through the flooded forward, a median of %.3f s, "
                "the slowest %.3f s; 2 s after it %.3f s\n",
                static_cast<unsigned long long>(floodConnections), during.size(), median, during.back(), after);
    EXPECT_LT(median, 1.0) << "s, the median of the requests during the flood";
    EXPECT_LT(during.back(), 5.0) << "s for the slowest request during the flood";
    EXPECT_LT(after, 1.0) << "s for a request 2 s after the flood";
}

namespace {

// A loopback port whose listen queue is full and never taken from: the
// kernel drops new connection attempts to it, so that a connect there waits
// for minutes before it fails, as to a host that does not answer.
struct UnansweringLoopbackPort {
    FileDescriptor listening{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::vector<FileDescriptor> queued;
    int port = 0;
    UnansweringLoopbackPort() {
        sockaddr_in address = loopbackAddress(0);
        socklen_t length = sizeof address;
        if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listening.get(), 0) != 0 ||
            ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
        }
        port = ntohs(address.sin_port);
        for (int i = 0; i < 2; ++i) {
            queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    // True when a connect there has not completed within the period.
    bool unanswered(std::chrono::milliseconds period) const {
        const FileDescriptor trying(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopbackAddress(port);
        if (::connect(trying.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return false;
        }
        pollfd watch{trying.get(), POLLOUT, 0};
        return errno == EINPROGRESS && ::poll(&watch, 1, static_cast<int>(period.count())) == 0;
    }
};

// The server's connects toward the port that still wait for an answer (each
// holds a channel of the SSH connection).
size_t connectsWaitingTowards(int port) {
    const auto connections = tcpConnections();
    return size_t(std::count_if(connections.begin(), connections.end(), [port](const TcpConnection& connection) {
        return connection.remotePort == port && connection.state == 2; // SYN sent
    }));
}

// Runs every thread of the processes that serve the application's requests
// (KestroSSH, the server's session processes, the echo server)
// ahead of the rest of the machine's programs. What a request waits for is
// then the work that KestroSSH and the server do, as on a machine of their
// own, and not how many builds share the processors: KestroSSH's turns over
// a flood's thousands of channels took several times as long on a machine
// where it got a fifth of a processor. The flood's own threads are not
// raised. Threads made later take their maker's priority.
void runAheadOfTheMachine(const std::vector<pid_t>& processes) {
    for (const pid_t pid : processes) {
        std::error_code error;
        for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
             !error && task != end; task.increment(error)) {
            ::setpriority(PRIO_PROCESS, id_t(std::stoul(task->path().filename().string())), -10);
        }
    }
}

// How long the system tries a connect that hears nothing back (its SYN sent
// again after 1, 2, 4 ... s as often as tcp_syn_retries says); nothing when
// that is more than a few minutes.
std::optional<std::chrono::seconds> connectsGivenUpAfter() {
    std::ifstream file("/proc/sys/net/ipv4/tcp_syn_retries");
    int retries = 0;
    if (!(file >> retries) || retries < 1 || retries > 7) {
        return std::nullopt;
    }
    return std::chrono::seconds((1 << (retries + 1)) - 1);
}

// An application's request and its time, noted for the report.
struct Asked {
    size_t asked = 0;
    size_t answered = 0;
    std::chrono::steady_clock::duration slowest{};
    void note(bool wasAnswered, std::chrono::steady_clock::time_point askedAt) {
        ++asked;
        answered += wasAnswered ? 1 : 0;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - askedAt);
    }
    double slowestSeconds() const { return std::chrono::duration<double>(slowest).count(); }
};

} // namespace

// Local clients flood a forward whose target the server cannot reach (its
// connects there wait for minutes) and leave at once, by a reset or a close:
// their channels wait for the server's answer long after they left, and fill
// only that forward's share of the channels. Another forward, and one added
// after the flood, answer within 2 s during the flood and after it, also
// while the server refuses thousands of those channels at once, and so do
// the application's commands; the flooded forward's own new connections wait.
TEST_F(KestroSSHBoundsTest, AForwardToATargetThatNeverAnswersLocksNoOtherForwardOut) {
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    runAheadOfTheMachine({echo->process().pid()});
    const UnansweringLoopbackPort unanswering;
    ASSERT_TRUE(unanswering.unanswered(1000ms)) << "the port answers connects: the test shows nothing";
    const struct {
        const char* name;
        bool reset;
        int threads;
        uint64_t connections;
        // KestroSSH's descriptor limit; its usual one when empty.
        const char* descriptorLimit;
        // Forwards to the target, flooded one after another.
        int floodedForwards = 1;
        // Each added only as its flood comes, rather than all before the first.
        bool addedInTurn = false;
        // From this forward on: a descriptor limit set then, the clients of each.
        int laterFrom = 0;
        const char* laterDescriptorLimit = "";
        uint64_t laterConnections = 0;
        // Asking on until the server's connects of the floods before those
        // have been given up, and their channels refused.
        bool untilRefused = false;
    } rows[] = {
        {"4200 clients that reset", true, 1, 4200, ""},
        {"400 clients that reset, under a limit of 1024 descriptors", true, 1, 400, "1024"},
        {"clients that close, under a limit of 1024 descriptors", false, 4, std::numeric_limits<uint64_t>::max(),
         "1024"},
        // Each takes what its share was when its flood came, and together
        // they reach the ceiling kept below the server's count of channels.
        {"400 clients that reset to each of four forwards in turn, under a limit of 1024 descriptors", true, 1, 400,
         "1024", 4},
        // So many that a share of the channels is none.
        {"a client that resets to each of sixty forwards, under a limit of 700 descriptors", true, 1, 1, "700", 60},
        // Fifty forwards, each of which found fewer others beside it as it
        // came: what each took at its coming, together, stays below the
        // server's count of channels, past which it would end the connection.
        {"a forward added and flooded by 400 clients that reset, fifty times in turn, under a limit of 1024 "
         "descriptors",
         true, 1, 400, "1024", 50, true},
        // The parts follow the limit as it is now, but what each forward
        // took under the usual limit stays taken.
        {"ten forwards flooded in turn by 1100 clients that reset, then 480 by 30 under a limit of 1024 set "
         "meanwhile",
         true, 1, 1100, "", 490, true, 10, "1024", 30, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A lost SSH connection ends the row with what the client saw.
        try {
            KestroSSHTestClient::Options options;
            options.setEnvironment = {{"KESTROSSH_FORWARD_SILENCE_MS", "2000"}};
            KestroSSHTestClient client(options);
            logInWithKey(client, sshd());
            std::vector<pid_t> serving = {client.pid()};
            for (const ProcessIdentity& session : ServerAnswersHeld::sessionsOf(sshd())) {
                serving.push_back(session.pid);
            }
            runAheadOfTheMachine(serving);
            std::vector<int> floodedPorts;
            for (int i = 0; i < row.floodedForwards && !row.addedInTurn; ++i) {
                floodedPorts.push_back(forwardTo(client, uint32_t(1000 + i), unanswering.port));
            }
            const int other = forwardTo(client, 30, echo->port());
            if (*row.descriptorLimit != '\0') {
                setSoftDescriptorLimit(client.pid(), row.descriptorLimit);
            }
            Asked during;
            Asked after;
            uint32_t id = 100;
            auto ask = [&](Asked& asked, int port) {
                const auto askedAt = std::chrono::steady_clock::now();
                asked.note(askThrough(port, "through another forward\n", 5s), askedAt);
                const auto commandAt = std::chrono::steady_clock::now();
                client.send(Client::StopPortForward{id, 1});
                asked.note(client.receiveReply(id, 60s) == Server(Server::StopPortForwardAck{id}), commandAt);
                ++id;
            };
            const auto startedAt = std::chrono::steady_clock::now();
            auto earlierFloodsEndedAt = startedAt;
            uint64_t connections = 0;
            size_t mostWaiting = 0;
            for (int i = 0; i < row.floodedForwards; ++i) {
                const bool later = row.laterFrom > 0 && i >= row.laterFrom;
                if (later && i == row.laterFrom) {
                    setSoftDescriptorLimit(client.pid(), row.laterDescriptorLimit);
                }
                const int flooded =
                    row.addedInTurn ? forwardTo(client, uint32_t(1000 + i), unanswering.port) : floodedPorts[size_t(i)];
                // Each flood runs at most 8 s; a request every 0.5 s meanwhile (of
                // many small floods, during every tenth) and for 4 s after the
                // last, then through a forward added after it.
                const bool asking = !later || i % 10 == 0;
                const auto floodStartedAt = std::chrono::steady_clock::now();
                ConnectAndCloseFlood flood(flooded,
                                           {row.threads, row.reset, later ? row.laterConnections : row.connections});
                do {
                    if (asking) {
                        ask(during, other);
                        mostWaiting = std::max(mostWaiting, connectsWaitingTowards(unanswering.port));
                    }
                    std::this_thread::sleep_for(asking ? 500ms : 10ms);
                } while (!flood.done() && std::chrono::steady_clock::now() - floodStartedAt < 8s);
                connections += flood.stop();
                if (!later) {
                    earlierFloodsEndedAt = std::chrono::steady_clock::now();
                }
            }
            const double floodSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
            const auto stoppedAt = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - stoppedAt < 4s) {
                ask(after, other);
                std::this_thread::sleep_for(500ms);
            }
            // The refusals of a flood's channels come together, once the
            // server's system gives up their connects; after many floods,
            // thousands at once. A run that ends sooner (on an idle machine,
            // this row's floods end before the first of them) would show
            // nothing of them.
            if (const auto givenUp = connectsGivenUpAfter(); row.untilRefused && givenUp) {
                while (std::chrono::steady_clock::now() < earlierFloodsEndedAt + *givenUp + 3s) {
                    ask(after, other);
                    std::this_thread::sleep_for(500ms);
                }
            }
            const int added = forwardTo(client, id++, echo->port());
            ask(after, added);
            ask(after, other);
            std::printf("[ unanswered forward ] %s: %llu connections in %.1f s, the server's connects toward the "
                        "target at most %zu; during it %zu of %zu answered, the slowest in %.3f s; after it %zu of "
                        "%zu, the slowest in %.3f s\n",
                        row.name, static_cast<unsigned long long>(connections), floodSeconds, mostWaiting,
                        during.answered, during.asked, during.slowestSeconds(), after.answered, after.asked,
                        after.slowestSeconds());
            EXPECT_EQ(during.answered, during.asked) << "requests and commands during the flood";
            EXPECT_LT(during.slowestSeconds(), 2.0) << "s for a request or command during the flood";
            EXPECT_EQ(after.answered, after.asked) << "requests and commands after the flood";
            EXPECT_LT(after.slowestSeconds(), 2.0) << "s for a request or command after the flood";
        } catch (const std::runtime_error& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

namespace {

// Connections that wait to be taken on the loopback listener of the port.
size_t queuedOn(int port) {
    for (const TcpConnection& connection : tcpConnections()) {
        if (connection.localPort == port && connection.state == 10) { // listening
            return connection.receiveQueue;
        }
    }
    return 0;
}

} // namespace

// A forward stopped while its connections' channels wait for the server's
// answer leaves them waiting, and one added again takes its part of the
// channels anew: forwards to a target that never answers, each flooded by
// clients that reset and then stopped, one after another (far more than the
// application may have at once), while the server holds its answers (a busy
// or far one), never make KestroSSH open more channels than its ceiling, kept
// below the 16384 past which OpenSSH's server ends the whole connection. Once
// the server answers, the connection still runs a command.
TEST_F(KestroSSHBoundsTest, ForwardsStoppedAndAddedAgainOpenNoMoreChannelsThanTheServerTakes) {
    const UnansweringLoopbackPort unanswering;
    ASSERT_TRUE(unanswering.unanswered(1000ms)) << "the port answers connects: the test shows nothing";
    const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    // A forward's part of the room kept beyond the channels shared, with
    // the bound of all at 192: (6144 - 4 * 192) / 512 channels.
    setSoftDescriptorLimit(client.pid(), "1024");
    constexpr uint64_t part = 10;
    // Enough for 7600 channels without the ceiling.
    constexpr int mostForwards = 760;
    ServerAnswersHeld held(sshd(), earlierSessions);
    int forwards = 0;
    int takenNone = 0;
    uint32_t id = 1000;
    const auto startedAt = std::chrono::steady_clock::now();
    // Three forwards in a row whose clients are not all taken: the channels
    // have reached their ceiling.
    while (forwards < mostForwards && takenNone < 3) {
        const int port = forwardTo(client, id++, unanswering.port);
        // Each client stays until it is taken (a client that left before
        // costs no channel), then resets.
        std::vector<FileDescriptor> locals;
        for (uint64_t i = 0; i < part; ++i) {
            locals.emplace_back(connectToLoopback(port));
        }
        const bool taken = waitFor([&] { return queuedOn(port) == 0; }, 2s);
        for (FileDescriptor& local : locals) {
            const linger resetOnClose{1, 0};
            ::setsockopt(local.get(), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
            local.close();
        }
        takenNone = taken ? 0 : takenNone + 1;
        client.send(Client::StopPortForward{id, port});
        ASSERT_EQ(client.receiveReply(id, 60s), Server(Server::StopPortForwardAck{id}))
            << client.log().substr(0, 4000);
        ++id;
        ++forwards;
    }
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    held.release();
    // The server reads the opens before this command's.
    client.send(Client::ExecuteCommand{id, "echo still connected", {}});
    const Server reply = client.receiveReply(id, 60s);
    size_t waiting = 0;
    const auto settledBy = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < settledBy &&
           waitFor([&] { return connectsWaitingTowards(unanswering.port) != waiting; }, 1s)) {
        waiting = connectsWaitingTowards(unanswering.port);
    }
    std::printf("[ channels ] %d forwards flooded and stopped in %.1f s; the server's connects toward the "
                "target %zu\n",
                forwards, floodSeconds, waiting);
    const auto* success = reply.getIf<Server::ExecuteCommandSuccess>();
    ASSERT_NE(success, nullptr) << reply.caseName() << "\n" << client.log().substr(0, 4000);
    EXPECT_EQ(textOf(success->output), "still connected\n");
    EXPECT_LT(forwards, mostForwards) << "the channels reached no ceiling";
}

// A local connection that KestroSSH cannot take for want of descriptors
// (here: its limit lowered to what it holds) waits in the kernel's queue and
// is served once descriptors are free again. Meanwhile KestroSSH tries again
// a few times a second, and the log tells of it in a line and a count, not a
// line for each try.
TEST_F(KestroSSHBoundsTest, AConnectionThatFindsNoDescriptorWaitsAndIsLoggedOnce) {
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int port = forwardTo(client, 10, echo->port());
    const std::string usual = softDescriptorLimit(client.pid());
    ASSERT_FALSE(usual.empty());
    setSoftDescriptorLimit(client.pid(), std::to_string(lowestFreeDescriptor(client.pid())));
    const FileDescriptor local(connectToLoopback(port));
    sendAll(local.get(), "request\n");
    const std::string line = "KestroSSH: cannot accept on local port " + std::to_string(port) + ": ";
    ASSERT_TRUE(waitFor([&] { return client.log().find(line) != std::string::npos; }, 60s)) << client.log();
    // Its tries while the limit stays low.
    std::this_thread::sleep_for(3s);
    const std::string whileLow = client.log();
    EXPECT_EQ(linesBeginning(whileLow, line), 1u) << whileLow;

    setSoftDescriptorLimit(client.pid(), usual);
    EXPECT_EQ(receiveLine(local.get(), 30s), "request\n") << client.log();
    // The tries that were only counted are told once the run has ended.
    const bool told = waitFor([&] { return client.log().find(" (the same ") != std::string::npos; }, 10s);
    EXPECT_TRUE(told) << client.log();
    EXPECT_GE(complaintsTold(client.log()), 10u) << client.log();
}

namespace {

// A local client of a forward to a stream (one byte a second, as server-sent
// events): what it has received so far, and whether the other end has gone.
struct Stream {
    FileDescriptor local;
    size_t received = 0;
    bool ended = false;
};

// A client connects within 30 s, or this throws: a connect that the listen
// queue cannot take waits for the kernel's next tries.
Stream streamFrom(int port) {
    FileDescriptor local(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval patience{30, 0};
    ::setsockopt(local.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(local.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to local port " + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
    return Stream{std::move(local)};
}

// Reads what the streams have received, waiting up to the period for the
// first of them that are watched (all, or those not moved since before).
void receiveOn(std::vector<Stream>& streams, const std::vector<size_t>* before,
               std::chrono::milliseconds period) {
    std::vector<pollfd> watches;
    std::vector<size_t> watched;
    for (size_t i = 0; i < streams.size(); ++i) {
        if (!streams[i].ended && (before == nullptr || streams[i].received == (*before)[i])) {
            watches.push_back({streams[i].local.get(), POLLIN, 0});
            watched.push_back(i);
        }
    }
    if (::poll(watches.data(), watches.size(), static_cast<int>(period.count())) <= 0) {
        return;
    }
    for (size_t w = 0; w < watches.size(); ++w) {
        if (watches[w].revents == 0) {
            continue;
        }
        Stream& stream = streams[watched[w]];
        char bytes[256];
        const ssize_t n = ::recv(stream.local.get(), bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) {
            stream.received += size_t(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            stream.ended = true;
        }
    }
}

// Reads what comes on the streams until at least wanted of them have received
// more than they had (or the limit runs out); returns how many have.
size_t streamsThatMoved(std::vector<Stream>& streams, size_t wanted, std::chrono::seconds limit) {
    std::vector<size_t> before;
    for (const Stream& stream : streams) {
        before.push_back(stream.received);
    }
    auto moved = [&] {
        size_t count = 0;
        for (size_t i = 0; i < streams.size(); ++i) {
            count += streams[i].received > before[i] ? 1 : 0;
        }
        return count;
    };
    const auto end = std::chrono::steady_clock::now() + limit;
    while (moved() < wanted && std::chrono::steady_clock::now() < end) {
        receiveOn(streams, &before, 100ms);
    }
    return moved();
}

size_t endedAmong(const std::vector<Stream>& streams) {
    return size_t(
        std::count_if(streams.begin(), streams.end(), [](const Stream& stream) { return stream.ended; }));
}

} // namespace

// Long-lived connections through one forward (a page's server-sent events, a
// websocket load test, a keep-alive pool): as many as the bound of all the
// forwards (2048 at the usual descriptor limit) are served at once, each gets
// its first bytes. Another forward keeps its own meanwhile: its streams go on
// and it takes new ones. Past the bound of all (here under a lowered limit),
// it keeps its share; the first forward's connections past it wait in the
// kernel's queue, none closed, and the log says so once, and once more when
// they are taken, as the other forward's clients leave. Forwards whose
// target never answers, flooded before, hold only their shares of the
// channels (each client that left leaves its channel waiting for the
// server's answer), and the streams still get theirs.
TEST_F(KestroSSHBoundsTest, LongLivedConnectionsThroughOneForwardAreServedUpToTheBoundOfAll) {
    auto events = ServerSidePeer::tcpServer(sshd(), {"drip", "1", "1000"});
    const UnansweringLoopbackPort unanswering;
    ASSERT_TRUE(unanswering.unanswered(1000ms)) << "the port answers connects: the test shows nothing";
    const struct {
        const char* name;
        size_t connections;
        // The other forward's streams, opened before.
        size_t others;
        // KestroSSH's descriptor limit; its usual one when empty.
        const char* descriptorLimit = "";
        // Forwards to a target that never answers, each flooded before by
        // 600 clients that reset.
        int unansweredForwards = 0;
    } rows[] = {
        {"600 through one forward", 600, 0},
        {"1100 through one forward", 1100, 0},
        {"1100 through one forward while another holds 300", 1100, 300},
        {"650 through one forward while another holds 150, past the bound of all (700 under a limit of 2040)",
         650, 150, "2040"},
        // Their channels fill the four times the bound of all (192) but for
        // the shares; a forward's part of the room kept beyond the channels
        // shared is 10 at most.
        {"60 through one forward after two others to a target that never answers were flooded, under a "
         "limit of 1024",
         60, 0, "1024", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            KestroSSHTestClient client;
            logInWithKey(client, sshd());
            const int port = forwardTo(client, 10, events->port());
            const int other = forwardTo(client, 11, events->port());
            if (*row.descriptorLimit != '\0') {
                setSoftDescriptorLimit(client.pid(), row.descriptorLimit);
            }
            const size_t inAll = boundInAllUnder(softDescriptorLimit(client.pid()));
            // The others hold their places; past the bound of all, the first
            // forward has only its share (half of it, beside one other).
            const size_t servedAtOnce = row.connections + row.others <= inAll
                                            ? row.connections
                                            : std::max(inAll - row.others, inAll / 2);
            std::vector<Stream> others;
            for (size_t i = 0; i < row.others; ++i) {
                others.push_back(streamFrom(other));
            }
            EXPECT_EQ(streamsThatMoved(others, others.size(), 60s), others.size())
                << "the other forward's streams\n" << client.log().substr(0, 4000);
            for (int i = 0; i < row.unansweredForwards; ++i) {
                ConnectAndCloseFlood flood(forwardTo(client, uint32_t(20 + i), unanswering.port),
                                           {1, true, 600});
                const auto floodStartedAt = std::chrono::steady_clock::now();
                while (!flood.done() && std::chrono::steady_clock::now() - floodStartedAt < 20s) {
                    std::this_thread::sleep_for(50ms);
                }
                flood.stop();
                // The channels of those taken open once KestroSSH has read their reset.
                size_t waiting = 0;
                const auto settledBy = std::chrono::steady_clock::now() + 20s;
                while (std::chrono::steady_clock::now() < settledBy &&
                       waitFor([&] { return connectsWaitingTowards(unanswering.port) != waiting; }, 1s)) {
                    waiting = connectsWaitingTowards(unanswering.port);
                }
                std::printf("[ long-lived ] %s: the server's connects toward the target %zu\n", row.name,
                            waiting);
            }

            const auto startedAt = std::chrono::steady_clock::now();
            std::vector<Stream> streams;
            for (size_t i = 0; i < row.connections; ++i) {
                streams.push_back(streamFrom(port));
            }
            const size_t served = streamsThatMoved(streams, servedAtOnce, 60s);
            std::printf("[ long-lived ] %s: %zu of %zu got their first bytes in %.1f s\n", row.name, served,
                        row.connections,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count());
            EXPECT_EQ(served, servedAtOnce) << "streams through the forward\n"
                                            << client.log().substr(0, 4000);
            const std::string waitLine =
                "KestroSSH: connections to local port " + std::to_string(port) + " wait for a place";
            const std::string takenLine =
                "KestroSSH: connections to local port " + std::to_string(port) + " are taken again";
            if (servedAtOnce < row.connections) {
                std::this_thread::sleep_for(1s);
                receiveOn(streams, nullptr, 0ms);
                EXPECT_EQ(size_t(std::count_if(streams.begin(), streams.end(),
                                               [](const Stream& stream) { return stream.received > 0; })),
                          servedAtOnce)
                    << "streams past the forward's share";
                EXPECT_TRUE(waitFor([&] { return linesBeginning(client.log(), waitLine) == 1; }, 10s))
                    << client.log().substr(0, 4000);
            }

            // The other forward's streams go on, and it takes new ones.
            EXPECT_EQ(streamsThatMoved(others, others.size(), 60s), others.size())
                << "the other forward's streams";
            std::vector<Stream> newOnes;
            for (size_t i = 0; i < 20; ++i) {
                newOnes.push_back(streamFrom(other));
            }
            EXPECT_EQ(streamsThatMoved(newOnes, newOnes.size(), 60s), newOnes.size())
                << "new streams through the other forward";

            // As the other forward's clients leave, those that waited are taken.
            others.clear();
            newOnes.clear();
            EXPECT_EQ(streamsThatMoved(streams, row.connections, 60s), row.connections)
                << "streams through the forward\n" << client.log().substr(0, 4000);
            EXPECT_EQ(endedAmong(streams), 0u) << "streams closed";
            const bool waited = servedAtOnce < row.connections;
            EXPECT_TRUE(waitFor(
                [&] { return linesBeginning(client.log(), takenLine) == (waited ? 1u : 0u); }, 10s))
                << client.log().substr(0, 4000);
            std::this_thread::sleep_for(500ms);
            const std::string log = client.log();
            EXPECT_EQ(linesBeginning(log, waitLine), waited ? 1u : 0u) << log.substr(0, 4000);
            EXPECT_EQ(linesBeginning(log, takenLine), waited ? 1u : 0u) << log.substr(0, 4000);
        } catch (const std::runtime_error& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

namespace {

// KestroSSH with tests/kestrossh/KestroSSHInterposer.c loaded: copied into a
// folder that KestroSSH's account can read, beside the files it watches.
struct InterposedKestroSSH {
    TemporaryDirectory folder{"wendar-interposer-"};
    std::string refusal = folder.file("refuse-channels");
    std::string acceptCount = folder.file("accept-count");
    std::string limitReads = folder.file("limit-reads");
    std::unique_ptr<KestroSSHTestClient> client;

    InterposedKestroSSH() {
        ::chmod(folder.path().c_str(), 0755);
        const char* build = std::getenv("WENDAR_BUILD_DIR");
        // A build made under umask 077 leaves the module 0700: the copy gets
        // the modes KestroSSH's account needs.
        copyForAnotherUser(std::string(build ? build : ".") + "/tests/KestroSSHInterposer.so",
                           folder.file("interposer.so"));
        for (const std::string& count : {acceptCount, limitReads}) {
            std::ofstream(count) << "0\n";
            ::chmod(count.c_str(), 0666);
        }
        KestroSSHTestClient::Options options;
        options.setEnvironment = {{"LD_PRELOAD", folder.file("interposer.so")},
                                  {"WENDAR_REFUSE_CHANNELS", refusal},
                                  {"WENDAR_ACCEPT_COUNT", acceptCount},
                                  {"WENDAR_DESCRIPTOR_LIMIT_READS", limitReads}};
        client = std::make_unique<KestroSSHTestClient>(options);
    }
    int mostAcceptedInARound() const {
        int most = 0;
        std::ifstream(acceptCount) >> most;
        return most;
    }
    // As of KestroSSH's last poll.
    uint64_t descriptorLimitReads() const {
        uint64_t reads = 0;
        std::ifstream(limitReads) >> reads;
        return reads;
    }
};

} // namespace

// A local connection for which libssh makes no channel (here: it is made to
// fail, as when memory runs out) is closed at once, and however many come,
// the log tells of them in a line and a count; once channels can be made
// again, connections are served.
TEST_F(KestroSSHBoundsTest, ConnectionsThatGetNoChannelAreLoggedOnce) {
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    InterposedKestroSSH interposed;
    KestroSSHTestClient& client = *interposed.client;
    logInWithKey(client, sshd());
    const int port = forwardTo(client, 10, echo->port());
    std::ofstream(interposed.refusal) << "refused\n";
    constexpr size_t connections = 50;
    size_t closed = 0;
    for (size_t i = 0; i < connections; ++i) {
        const FileDescriptor local(connectToLoopback(port));
        closed += closedWithin(local.get(), 5000ms) ? 1 : 0;
    }
    EXPECT_EQ(closed, connections) << "connections closed for want of a channel";
    const std::string line = "KestroSSH: cannot create a channel for a forwarded connection";
    const std::string log = client.log();
    EXPECT_EQ(linesBeginning(log, line), 1u) << log;
    const bool told = waitFor([&] { return client.log().find(" (the same ") != std::string::npos; }, 10s);
    EXPECT_TRUE(told) << client.log();
    EXPECT_GE(complaintsTold(client.log()), connections) << client.log();

    std::filesystem::remove(interposed.refusal);
    EXPECT_TRUE(askThrough(port, "request\n", 30s)) << client.log();
}

// Connections that came while KestroSSH was busy (here: stopped) are taken a
// few at a time between the loop's polls, so that they cannot keep the loop
// from the application's requests; all of them are served.
TEST_F(KestroSSHBoundsTest, QueuedConnectionsAreTakenAFewInEachLoopRound) {
    if (addressSanitized) {
        GTEST_SKIP() << "AddressSanitizer's own accept4 and poll come before the interposer's";
    }
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    InterposedKestroSSH interposed;
    KestroSSHTestClient& client = *interposed.client;
    logInWithKey(client, sshd());
    const int port = forwardTo(client, 10, echo->port());
    ASSERT_TRUE(askThrough(port, "first\n", 30s)) << client.log();
    ASSERT_EQ(interposed.mostAcceptedInARound(), 1) << "the interposer does not count KestroSSH's accepts";

    constexpr size_t queued = 300;
    ASSERT_EQ(::kill(client.pid(), SIGSTOP), 0);
    std::vector<FileDescriptor> connections;
    for (size_t i = 0; i < queued; ++i) {
        connections.emplace_back(connectToLoopback(port));
        sendAll(connections.back().get(), "request " + std::to_string(i) + "\n");
    }
    ::kill(client.pid(), SIGCONT);
    size_t served = 0;
    for (size_t i = 0; i < queued; ++i) {
        served += receiveLine(connections[i].get(), 60s) == "request " + std::to_string(i) + "\n" ? 1 : 0;
    }
    EXPECT_EQ(served, queued);
    std::printf("[ accepts ] at most %d in a loop round\n", interposed.mostAcceptedInARound());
    EXPECT_LE(interposed.mostAcceptedInARound(), 64);
}

// Hundreds of forwards wait for a channel, each holding its part of those
// kept (clients that reset while the server held its answers), and the
// server then refuses all those channels at once: each client gone and each
// channel refused wakes every waiting forward, and the descriptor limit that
// decides their room is asked of the system once for all of them, not once
// for each (a system call for each kept the loop from the application's
// requests for seconds on a busy machine). Every forward then takes its
// waiting client.
TEST_F(KestroSSHBoundsTest, WaitingForwardsReadTheDescriptorLimitOnceForEachWake) {
    if (addressSanitized) {
        GTEST_SKIP() << "AddressSanitizer's own getrlimit and poll come before the interposer's";
    }
    const ClosedLoopbackPort refused;
    ASSERT_NE(refused.port, 0);
    const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
    InterposedKestroSSH interposed;
    KestroSSHTestClient& client = *interposed.client;
    logInWithKey(client, sshd());
    // The bound of all at 30: 120 channels shared, a part of 11 kept for each
    // forward beyond them.
    setSoftDescriptorLimit(client.pid(), "700");
    constexpr size_t forwards = 200;
    constexpr size_t clientsEach = 12;
    std::vector<int> ports;
    for (uint32_t id = 10; id < 10 + forwards; ++id) {
        ports.push_back(forwardTo(client, id, refused.port));
    }
    client.send(Client::ExecuteCommand{1, "true", {}});
    ASSERT_NE(client.receiveReply(1, 60s).getIf<Server::ExecuteCommandSuccess>(), nullptr) << client.log();
    const uint64_t readsBefore = interposed.descriptorLimitReads();
    ASSERT_GT(readsBefore, 0u) << "the interposer does not count KestroSSH's reads of the limit";
    {
        ServerAnswersHeld held(sshd(), earlierSessions);
        for (const int port : ports) {
            for (size_t i = 0; i < clientsEach; ++i) {
                // A word first: a client that closes having said nothing costs no channel.
                FileDescriptor local(connectToLoopback(port));
                sendAll(local.get(), "request\n");
                const linger resetOnClose{1, 0};
                ::setsockopt(local.get(), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
            }
            // All taken, or the forward waits with one left in the queue.
            EXPECT_TRUE(waitFor([&] { return queuedOn(port) <= 1; }, 10s)) << queuedOn(port) << " queued";
        }
        const size_t waiting =
            size_t(std::count_if(ports.begin(), ports.end(), [](int port) { return queuedOn(port) > 0; }));
        std::printf("[ limit reads ] %zu of %zu forwards wait for a channel\n", waiting, forwards);
        ASSERT_GE(waiting, forwards / 2) << "too few forwards wait: the case shows nothing";
    }
    // Released: the server refuses every channel, and each forward has room again.
    for (const int port : ports) {
        EXPECT_TRUE(waitFor([&] { return queuedOn(port) == 0; }, 60s)) << queuedOn(port) << " still queued";
    }
    client.send(Client::ExecuteCommand{2, "true", {}});
    ASSERT_NE(client.receiveReply(2, 60s).getIf<Server::ExecuteCommandSuccess>(), nullptr) << client.log();
    const uint64_t reads = interposed.descriptorLimitReads() - readsBefore;
    constexpr uint64_t clients = forwards * clientsEach;
    std::printf("[ limit reads ] %llu for %llu clients\n", static_cast<unsigned long long>(reads),
                static_cast<unsigned long long>(clients));
    // Each client is taken after a look for room and frees its descriptor
    // and its channel, each a wake, and a forward woken with room looks again
    // as it takes the next: a few reads for each client (some three here). A
    // read for each waiting forward at each wake is near two hundred.
    EXPECT_LE(reads, 12 * clients);
}

// Commands that wait for a session channel (here: the server answers nothing
// until released) hold their text and input. An application that sends many
// with a large input gets the failure for each past a few at once, and
// KestroSSH's memory stays small; those that waited run once the server
// answers, and leave room for as many again. A lost connection fails each
// command that waits, in a few lines.
TEST_F(KestroSSHBoundsTest, OnlyAFewCommandsWaitForTheServer) {
    const std::string refusal = "Too many commands are waiting for the server";
    const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    // Sends the commands while the server holds its answers; returns those
    // answered at once, each with its failure.
    auto sendWhileHeld = [&](uint32_t firstId, uint32_t count, const std::vector<uint8_t>& input) {
        for (uint32_t id = firstId; id < firstId + count; ++id) {
            client.send(Client::ExecuteCommand{id, "wc -c", input});
        }
        std::map<uint32_t, Server> answered;
        try {
            for (;;) {
                const Server reply = client.receive(2s);
                answered.emplace(replyId(reply).value_or(0), reply);
            }
        } catch (const std::runtime_error&) {
            // Nothing more at once.
        }
        for (const auto& [id, reply] : answered) {
            EXPECT_EQ(reply, Server(Server::ExecuteCommandFailure{id, refusal}));
        }
        return answered;
    };

    // Far below what 150 such commands hold (600 MiB).
    constexpr uint32_t commands = 150;
    const std::vector<uint8_t> input(4 * 1024 * 1024, 'i');
    size_t waitedInTheFirstRound = 0;
    for (const uint32_t firstId : {100u, 1000u}) {
        SCOPED_TRACE(firstId);
        std::map<uint32_t, Server> answered;
        {
            ServerAnswersHeld held(sshd(), earlierSessions);
            answered = sendWhileHeld(firstId, commands, input);
        }
        const size_t waited = commands - answered.size();
        const long peak = statusKilobytes(client.pid(), "VmHWM");
        std::printf("[ commands with 4 MiB of input ] %zu of %u answered at once, a peak of %ld KiB\n",
                    answered.size(), commands, peak);
        EXPECT_GE(waited, 1u) << "no command waits for the server";
        EXPECT_LE(waited, 8u) << "commands that wait for the server";
        if (!addressSanitized) { // AddressSanitizer keeps freed memory in quarantine
            EXPECT_LT(peak, 64 * 1024) << "KiB at the peak, with " << waited << " commands waiting";
        }
        if (firstId == 100) {
            waitedInTheFirstRound = waited;
        } else {
            EXPECT_EQ(waited, waitedInTheFirstRound)
                << "commands that wait once those that waited before have run";
        }
        // Released: each that waited runs with its whole input.
        for (uint32_t id = firstId; id < firstId + commands; ++id) {
            if (!answered.contains(id)) {
                const Server reply = client.receiveReply(id, 60s);
                const auto* success = reply.getIf<Server::ExecuteCommandSuccess>();
                ASSERT_NE(success, nullptr) << reply.caseName() << "\n" << client.log().substr(0, 4000);
                EXPECT_EQ(textOf(success->output), std::to_string(input.size()) + "\n");
            }
        }
    }

    // Many small commands wait, and the connection is lost.
    const size_t logBefore = client.log().size();
    const auto startedAt = std::chrono::steady_clock::now();
    constexpr uint32_t small = 1'000;
    std::map<uint32_t, Server> answered;
    {
        ServerAnswersHeld held(sshd(), earlierSessions);
        answered = sendWhileHeld(5'000, small, {});
        held.dropConnection();
    }
    EXPECT_GE(answered.size(), small - 64) << "small commands answered at once";
    EXPECT_LT(answered.size(), small) << "no small command waits for the server";
    for (uint32_t id = 5'000; id < 5'000 + small; ++id) {
        if (!answered.contains(id)) {
            const Server reply = client.receiveReply(id, 60s);
            EXPECT_NE(reply.getIf<Server::ExecuteCommandFailure>(), nullptr) << reply.caseName();
        }
    }
    // Every command is accounted for in the log, in a few lines.
    EXPECT_TRUE(waitFor(
        [&] {
            uint64_t told = 0;
            std::istringstream lines(client.log().substr(logBefore));
            for (std::string line; std::getline(lines, line);) {
                const std::string leftOut = "KestroSSH: left out of the log: ";
                if (line.rfind("KestroSSH: command request ", 0) == 0) {
                    ++told;
                } else if (line.rfind(leftOut, 0) == 0) {
                    told += std::stoull(line.substr(leftOut.size()));
                }
            }
            return told == small;
        },
        20s))
        << client.log().substr(logBefore, 4000);
    const std::string log = client.log().substr(logBefore);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    std::printf("[ commands on a lost connection ] %zu lines in %.1f s\n",
                size_t(std::count(log.begin(), log.end(), '\n')), seconds);
    EXPECT_LE(double(std::count(log.begin(), log.end(), '\n')), 40 + 4 * seconds) << log.substr(0, 4000);
}

// Forwards filled one after another with long-lived connections (pools, pages
// of server-sent events), each up to its share past the bound of all, under a
// descriptor limit of 4096 (a common hard limit, which KestroSSH raises its
// own to): all the forwards' connections together stay within the
// descriptors it has for them, and a forward that no flood touched still
// answers a request, with no descriptor missing.
TEST_F(KestroSSHBoundsTest, ForwardsFilledInTurnLeaveAnUntouchedForwardItsOwn) {
    constexpr size_t filled = 6;
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    std::vector<int> ports;
    for (uint32_t id = 10; id < 10 + filled + 1; ++id) {
        ports.push_back(forwardTo(client, id, echo->port()));
    }
    const std::string usual = softDescriptorLimit(client.pid());
    setSoftDescriptorLimit(client.pid(), "4096");
    const size_t inAll = boundInAllUnder("4096");
    std::vector<FileDescriptor> connections;
    for (size_t forward = 0; forward < filled; ++forward) {
        // Its share beside the forwards filled before it.
        const size_t share = inAll / (forward + 1);
        for (size_t i = 0; i < share; ++i) {
            connections.emplace_back(connectToLoopback(ports[forward]));
        }
        std::this_thread::sleep_for(2s);
        std::printf("[ filled ] forward %zu: %zu connected, KestroSSH holds %zu descriptors\n", forward + 1,
                    share, openDescriptors(client.pid()));
    }
    EXPECT_TRUE(askThrough(ports[filled], "untouched\n", 30s)) << client.log().substr(0, 4000);
    EXPECT_FALSE(hasLineBeginning(client.log(), "KestroSSH: cannot accept")) << client.log().substr(0, 4000);
    EXPECT_EQ(closedAmong(connections), 0u) << "connections closed";
    connections.clear();
    setSoftDescriptorLimit(client.pid(), usual);
}
