// The network proxy service against one local client that tries to take what
// the others need: the places of a full proxy, and the name lookups. Each
// test runs the attack against the real service on a private bus and shows
// another client served while the attack goes on, and the service's memory
// bounded.

#include "platform/dispatch/Task.h"
#include "platform/ipc/RemoteService.h"
#include "services/networkproxy/HostResolver.h"
#include "shared/KestroNetworkProxyProtocol.h"
#include "tests/services/ProxyTestPeers.h"
#include "tests/support/ActivationExecArgument.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
namespace Protocol = wendar::KestroNetworkProxyProtocol;

namespace {

const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// Far below what the attacks would cost without their bounds.
constexpr long memoryBoundKilobytes = 48 * 1024;

void expectMemoryBounded(int pid) {
    if (addressSanitized) {
        return; // memory figures are meaningless under AddressSanitizer
    }
    EXPECT_LT(residentKilobytes(pid), memoryBoundKilobytes);
}
// How long another client may wait for its answer while an attack goes on:
// well under what one connection or lookup of the attacker holds (30 s).
constexpr auto servedWithin = 10s;

int nonBlockingConnect(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the pieces of a request on a new connection, pause apart, and returns
// what came back until the proxy closed it, or "" when no whole answer came
// within the wait.
std::string answerWithin(std::uint16_t port, const std::vector<std::string>& pieces,
                         std::chrono::milliseconds pause, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    auto left = [&] {
        return int(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    int fd = nonBlockingConnect(port);
    if (fd < 0) {
        return "";
    }
    pollfd writable{fd, POLLOUT, 0};
    bool sent = poll(&writable, 1, left()) == 1;
    for (std::size_t i = 0; sent && i < pieces.size(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(pause); // the client takes its time, as the attack's victim does
        }
        sent = send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) == ssize_t(pieces[i].size());
    }
    std::string answer;
    if (sent) {
        shutdown(fd, SHUT_WR);
        char chunk[4096];
        for (pollfd readable{fd, POLLIN, 0}; poll(&readable, 1, left()) == 1;) {
            ssize_t count = recv(fd, chunk, sizeof chunk, 0);
            if (count <= 0) {
                close(fd);
                return answer;
            }
            answer.append(chunk, std::size_t(count));
        }
    }
    close(fd);
    return "";
}

std::string answerWithin(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
    return answerWithin(port, {request}, std::chrono::milliseconds(0), wait);
}

// A request for the origin at host and originPort, with the token "secret".
std::string requestFor(const std::string& host, int originPort) {
    return "GET http://" + host + ":" + std::to_string(originPort) +
           "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n";
}

// More descriptors for this process, which holds thousands of connections.
void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Holds count connections to the proxy, each with the start of a request head
// (by default half of one), and opens a new one whenever the proxy closes one,
// until it is stopped.
class StarvingClient {
public:
    StarvingClient(std::uint16_t port, std::size_t count,
                   std::string headStart = "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n")
        : port_(port), count_(count), headStart_(std::move(headStart)) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~StarvingClient() {
        stopping_ = true;
        thread_.join();
        for (auto& [fd, sent] : connections_) {
            close(fd);
        }
        close(epoll_);
    }
    // Head starts sent so far, over every connection.
    std::size_t sent() const { return sent_; }
    // Waits (a minute at most) until the attack has opened count connections.
    bool waitUntilSent(std::size_t count) const {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             sent_ < count && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return sent_ >= count;
    }
    // Connections the proxy has closed so far; it closes one only to make
    // room while it is full.
    std::size_t closed() const { return closed_; }

private:
    void open() {
        int fd = nonBlockingConnect(port_);
        if (fd < 0) {
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        connections_[fd] = false;
    }
    void run() {
        for (std::size_t i = 0; i < count_; ++i) {
            open();
        }
        epoll_event events[256];
        while (!stopping_) {
            int ready = epoll_wait(epoll_, events, 256, 50);
            for (int i = 0; i < ready; ++i) {
                int fd = events[i].data.fd;
                if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    // Closed by the proxy (or refused): back at once.
                    connections_.erase(fd);
                    close(fd);
                    ++closed_;
                    open();
                } else if ((events[i].events & EPOLLOUT) && !connections_[fd]) {
                    send(fd, headStart_.data(), headStart_.size(), MSG_NOSIGNAL);
                    connections_[fd] = true;
                    ++sent_;
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.fd = fd;
                    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
                }
            }
        }
    }

    std::uint16_t port_;
    std::size_t count_;
    std::string headStart_;
    int epoll_ = -1;
    std::unordered_map<int, bool> connections_; // fd -> half head sent
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> closed_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A name server that takes every query and never answers; it keeps the names
// it was asked for. It listens on port 53 of a loopback address of its own,
// picked at random away from 127.0.0.x, where the machine's own resolver (or a
// program that uses it) may be: only the proxy, told of it in its private
// resolv.conf, ever asks it.
class SilentNameServer {
public:
    SilentNameServer() {
        std::random_device random;
        std::uniform_int_distribution<std::uint32_t> octet(1, 254);
        for (int attempt = 0; attempt < 20 && !bound_; ++attempt) {
            if (fd_ >= 0) {
                close(fd_);
            }
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Beside a resolver that holds port 53 of every address, if it lets us.
            const int reuse = 1;
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            const std::uint32_t host =
                (127u << 24) | (octet(random) << 16) | (octet(random) << 8) | octet(random);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(host);
            bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            char text[INET_ADDRSTRLEN] = {};
            address_ = inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        }
        if (bound_) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~SilentNameServer() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
    }
    // The address whose port 53 it listens on.
    const std::string& address() const { return address_; }
    bool isListening() const { return bound_; }
    // How often it was asked for the address (type A) of name.
    int queriesFor(const std::string& name) {
        std::lock_guard lock(mutex_);
        return queries_[name];
    }

private:
    void run() {
        unsigned char packet[1500];
        for (pollfd readable{fd_, POLLIN, 0}; !stopping_;) {
            if (poll(&readable, 1, 50) != 1) {
                continue;
            }
            ssize_t size = recv(fd_, packet, sizeof packet, 0);
            // The question's name, label by label, after the 12-byte header.
            std::string name;
            ssize_t at = 12;
            while (at < size && packet[at] != 0 && at + 1 + packet[at] <= size) {
                name += (name.empty() ? "" : ".") + std::string(reinterpret_cast<char*>(packet + at + 1), packet[at]);
                at += 1 + packet[at];
            }
            if (at + 3 <= size && packet[at + 1] == 0 && packet[at + 2] == 1) {
                std::lock_guard lock(mutex_);
                ++queries_[name];
            }
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::string address_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, int> queries_;
    std::thread thread_;
};

// A service folder whose proxy sees files of its own in the place of system
// files (its resolver configuration, its hosts file): the service starts in a
// mount namespace of its own, where each is mounted over its system path.
// Nothing outside that process sees the change. The script that mounts them
// names its own folder and the executable only through "$0" and "$1": the
// build folder may have any name.
class ProxyWithOwnSystemFiles {
public:
    // System path and the content the proxy finds there; the proxy's
    // executable; the descriptors the proxy may open, when not the caller's
    // limit.
    explicit ProxyWithOwnSystemFiles(const std::map<std::string, std::string>& files,
                                     const std::string& executable = builtExecutable(),
                                     std::optional<int> descriptorLimit = std::nullopt)
        : folder_("KestroNetworkProxyResourceTest") {
        std::ofstream script(startScript());
        script << "set -e\nhere=$(dirname \"$0\")\n";
        if (descriptorLimit) {
            script << "ulimit -n " << *descriptorLimit << "\n"; // the hard limit too
        }
        int number = 0;
        for (const auto& [systemPath, content] : files) {
            const std::string own = "file-" + std::to_string(++number);
            std::ofstream(folder_.file(own)) << content;
            ownFiles_[systemPath] = folder_.file(own);
            script << "mount --bind \"$here/" << own << "\" '" << systemPath << "'\n";
        }
        script << "exec \"$1\"\n";
        script.close();
        mkdir(folder_.file("services").c_str(), 0700);
        std::string exec;
        for (const std::string& word : startCommand(executable)) {
            exec += (exec.empty() ? "" : " ") + activationExecArgument(word);
        }
        std::ofstream(folder_.file("services/" + std::string(Protocol::serviceName) + ".service"))
            << "[D-BUS Service]\nName=" << Protocol::serviceName << "\nExec=" << exec << "\n";
    }
    std::string directory() const { return folder_.file("services"); }
    // The file the proxy finds at systemPath: a change written into it (not a
    // new file put in its place) is what the proxy sees there.
    const std::string& ownFile(const std::string& systemPath) const { return ownFiles_.at(systemPath); }
    // Whether this machine lets the service start so (a container may not
    // let even root make a mount namespace).
    bool canStart() const { return ChildProcess::run(startCommand("/bin/true")).exitStatus == 0; }
    static std::string builtExecutable() { return std::string(std::getenv("WENDAR_BIN_DIR")) + "/KestroNetworkProxy"; }

private:
    std::string startScript() const { return folder_.file("start-proxy"); }
    std::vector<std::string> startCommand(const std::string& executable) const {
        return {"/usr/bin/unshare", "--mount",     "--propagation", "private",
                "/bin/sh",          startScript(), executable};
    }

    TemporaryDirectory folder_;
    std::map<std::string, std::string> ownFiles_;
};

class KestroNetworkProxyResourceTest : public ::testing::Test {
protected:
    std::uint16_t start(ipc::RemoteService& proxy) {
        return std::uint16_t(blockOn(proxy.call(Protocol::start, {}))[0].asInt64());
    }
    void registerOrigin(ipc::RemoteService& proxy, std::uint32_t id, const std::string& token, const std::string& host,
                        int port) {
        blockOn(proxy.call(Protocol::registerOrigin,
                           {std::int64_t(id), token, std::string("http"), host, std::uint16_t(port)}));
    }
};

} // namespace

// A client without a token that keeps the proxy full of half heads, and
// comes back whenever one of them is closed, keeps no one else out.
TEST_F(KestroNetworkProxyResourceTest, StarvingClientDoesNotKeepOthersOut) {
    raiseDescriptorLimit();
    PrivateSessionBus bus;
    ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
    LoopbackOrigin origin;
    const std::uint16_t port = start(proxy);
    registerOrigin(proxy, 1, "secret", "127.0.0.1", origin.port());
    const int proxyPid = bus.processOf(Protocol::serviceName);
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n";

    // More connections than the proxy serves at once (at most 4096).
    constexpr std::size_t connections = 4096 + 512;
    StarvingClient attacker(port, connections);
    ASSERT_TRUE(attacker.waitUntilSent(connections)) << "the attack did not get going";
    const std::size_t closedBeforeRequests = attacker.closed();

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(answerWithin(port, request, servedWithin), ok) << "no answer while the proxy is kept full";
    }
    expectMemoryBounded(proxyPid);
    // How many of its connections are open at a given moment depends on the
    // kernel's handshake retries; that the proxy still had to make room for
    // the requests by closing some of them shows it was full all along.
    EXPECT_GT(attacker.closed(), closedBeforeRequests) << "the attack went on all along";
}

// A client without a token that keeps the proxy full of connections that have
// sent one byte, and comes back whenever one of them is closed, does not push
// out another client's head that comes in two pieces.
TEST_F(KestroNetworkProxyResourceTest, HeadInPiecesIsServedWhileAClientChurnsConnections) {
    raiseDescriptorLimit();
    PrivateSessionBus bus;
    ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
    LoopbackOrigin origin;
    const std::uint16_t port = start(proxy);
    registerOrigin(proxy, 1, "secret", "127.0.0.1", origin.port());
    const int proxyPid = bus.processOf(Protocol::serviceName);
    const std::vector<std::string> pieces{"GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                              "/ HTTP/1.1\r\n",
                                          "x-kestro-proxy-token: secret\r\n\r\n"};

    constexpr std::size_t connections = 4096 + 512;
    StarvingClient attacker(port, connections, "G");
    ASSERT_TRUE(attacker.waitUntilSent(connections)) << "the attack did not get going";
    const std::size_t closedBeforeRequests = attacker.closed();

    for (std::chrono::milliseconds pause : {200ms, 1000ms}) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::to_string(pause.count()) + " ms between the pieces, request " +
                         std::to_string(i));
            EXPECT_EQ(answerWithin(port, pieces, pause, servedWithin), ok)
                << "pushed out while the head came";
        }
    }
    expectMemoryBounded(proxyPid);
    EXPECT_GT(attacker.closed(), closedBeforeRequests) << "the attack went on all along";
}

// Requests sent to an origin that never answers by clients that closed their
// connections at once, more of them than the proxy serves at once, keep no
// one else out.
TEST_F(KestroNetworkProxyResourceTest, RequestsOfClientsThatHaveGoneDoNotHoldThePlaces) {
    raiseDescriptorLimit();
    PrivateSessionBus bus;
    ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
    LoopbackOrigin origin;
    HoldingOrigin silent;
    const std::uint16_t port = start(proxy);
    registerOrigin(proxy, 1, "secret", "127.0.0.1", origin.port());
    registerOrigin(proxy, 2, "attacker", "127.0.0.1", silent.port());
    const int proxyPid = bus.processOf(Protocol::serviceName);

    constexpr std::size_t places = 4096;
    for (std::size_t i = 0; i < places + 200; ++i) {
        TcpConnection gone("127.0.0.1", port);
        gone.send("GET http://127.0.0.1:" + std::to_string(silent.port()) +
                  "/ HTTP/1.1\r\nx-kestro-proxy-token: attacker\r\n\r\n");
    }
    ASSERT_TRUE(waitFor([&] { return silent.accepted() >= places; }, 60s))
        << "the proxy is not full: " << silent.accepted() << " requests reached the silent origin";

    EXPECT_EQ(answerWithin(port,
                           "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                               "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n",
                           servedWithin),
              ok)
        << "no answer while requests of departed clients wait";
    expectMemoryBounded(proxyPid);
}

// Lookups of names whose queries are never answered, many of them, keep no
// other client from its origin: localhost is answered from the hosts file, a
// slow name is looked up once however many ask for it, and the lookups one
// token may have waiting are bounded.
TEST_F(KestroNetworkProxyResourceTest, SlowNameDoesNotStallOtherClients) {
    SilentNameServer nameServer;
    ASSERT_TRUE(nameServer.isListening()) << "no loopback address had port 53 free";
    ProxyWithOwnSystemFiles services(
        {{"/etc/resolv.conf", "nameserver " + nameServer.address() + "\noptions timeout:30 attempts:1\n"}});
    PrivateSessionBus bus(services.directory());
    ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
    LoopbackOrigin origin;
    const std::uint16_t port = start(proxy);
    ASSERT_NE(port, 0) << bus.log();
    const int proxyPid = bus.processOf(Protocol::serviceName);
    registerOrigin(proxy, 1, "attacker", "slow.test", origin.port());
    registerOrigin(proxy, 2, "secret", "localhost", origin.port());
    const auto slow = [&](const std::string& host) {
        return "GET http://" + host + ":" + std::to_string(origin.port()) +
               "/ HTTP/1.1\r\nx-kestro-proxy-token: attacker\r\n\r\n";
    };

    // More requests for the slow name than one token may have lookups
    // waiting: they all wait for its one lookup.
    constexpr std::size_t beyond = 16;
    std::vector<std::unique_ptr<TcpConnection>> lookups;
    for (std::size_t i = 0; i < HostResolver::maximumWaitingPerToken + beyond; ++i) {
        lookups.push_back(std::make_unique<TcpConnection>("127.0.0.1", port));
        lookups.back()->send(slow("slow.test"));
    }
    ASSERT_TRUE(waitFor([&] { return nameServer.queriesFor("slow.test") > 0; }))
        << "the slow name was never looked up";
    // Then more slow names of its own than the token may have waiting: the
    // ones beyond the bound are refused at once, whichever they are.
    for (std::size_t i = 1; i < HostResolver::maximumWaitingPerToken + beyond; ++i) {
        const std::string host = "slow-" + std::to_string(i) + ".test";
        registerOrigin(proxy, std::uint32_t(2 + i), "attacker", host, origin.port());
        lookups.push_back(std::make_unique<TcpConnection>("127.0.0.1", port));
        lookups.back()->send(slow(host));
    }
    {
        SCOPED_TRACE("another client's request to localhost");
        EXPECT_EQ(answerWithin(port,
                               "GET http://localhost:" + std::to_string(origin.port()) +
                                   "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n",
                               servedWithin),
                  ok);
    }
    std::vector<pollfd> watches;
    for (auto& connection : lookups) {
        watches.push_back({connection->fd(), POLLIN, 0});
    }
    std::vector<std::string> answers;
    for (auto until = std::chrono::steady_clock::now() + servedWithin;
         answers.size() < beyond && std::chrono::steady_clock::now() < until;) {
        poll(watches.data(), watches.size(), 50);
        for (std::size_t i = 0; i < watches.size(); ++i) {
            if (watches[i].revents != 0 && watches[i].fd >= 0) {
                answers.push_back(lookups[i]->readUntilClosed());
                watches[i].fd = -1;
            }
        }
    }
    ASSERT_EQ(answers.size(), beyond) << "the lookups beyond the bound are not refused at once";
    for (const std::string& answer : answers) {
        EXPECT_EQ(answer, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Length: 34\r\n\r\nToo many name lookups are waiting.");
    }
    EXPECT_EQ(nameServer.queriesFor("slow.test"), 1) << "one lookup for everyone who waits for the name";
    EXPECT_EQ(nameServer.queriesFor("localhost"), 0);
    expectMemoryBounded(proxyPid);
    poll(watches.data(), watches.size(), 0);
    for (const pollfd& watch : watches) {
        EXPECT_EQ(watch.revents, 0) << "a lookup within the bound is still waiting, not refused";
    }
}

namespace {

struct TimedAnswer {
    std::string answer;
    std::chrono::milliseconds took;
};

TimedAnswer timedAnswer(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
    const auto started = std::chrono::steady_clock::now();
    std::string answer = answerWithin(port, request, wait);
    return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          started)};
}

} // namespace

// A hosts file of a MiB whose lines give one name some 70,000 addresses (a
// generated hosts file or an ad-block list can be that large): its first read,
// which requests for that name on every worker of the proxy wait for, holds
// up neither them for long nor requests for a numeric host.
TEST_F(KestroNetworkProxyResourceTest, ALargeHostsFileHoldsNoRequestUp) {
    // Every address on loopback, the origin's first.
    std::string hosts = "127.0.0.1 b\n";
    std::size_t addresses = 1;
    for (std::uint32_t next = 1u << 16;; ++next) {
        const std::string line = "127." + std::to_string(next >> 16 & 255) + "." +
                                 std::to_string(next >> 8 & 255) + "." + std::to_string(next & 255) + " b\n";
        if (hosts.size() + line.size() > HostResolver::maximumHostsFileSize) {
            break;
        }
        hosts += line;
        ++addresses;
    }
    ASSERT_GT(addresses, 65'000u);
    ProxyWithOwnSystemFiles services({{"/etc/hosts", hosts}});
    if (!services.canStart()) {
        GTEST_SKIP() << "no mount namespace can be made here for the proxy's own hosts file";
    }
    PrivateSessionBus bus(services.directory());
    ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
    LoopbackOrigin origin;
    const std::uint16_t port = start(proxy);
    ASSERT_NE(port, 0) << bus.log();
    registerOrigin(proxy, 1, "secret", "b", origin.port());
    registerOrigin(proxy, 2, "secret", "127.0.0.1", origin.port());
    const auto request = [&](const std::string& host) {
        return "GET http://" + host + ":" + std::to_string(origin.port()) +
               "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n";
    };

    // The requests for the name first, more than the proxy has workers; the
    // first of them starts the read. Those for the numeric host come while
    // it would still go on, had it taken seconds. The bounds lie well above
    // what the requests take, and far below what the read on the loops held
    // them up (on a machine of 8 cores: 8 to 10 s for the name, 4 s for the
    // numeric host, which waits for nothing but a free loop).
    struct Kind {
        std::string host;
        unsigned requests;
        std::chrono::milliseconds answeredWithin;
        std::vector<std::future<TimedAnswer>> answers;
    };
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    Kind kinds[] = {{"b", 2 * workers, 4s, {}}, {"127.0.0.1", workers, 2s, {}}};
    for (Kind& kind : kinds) {
        for (unsigned i = 0; i < kind.requests; ++i) {
            kind.answers.push_back(std::async(
                std::launch::async, [&] { return timedAnswer(port, request(kind.host), servedWithin); }));
        }
    }
    for (Kind& kind : kinds) {
        SCOPED_TRACE("requests for " + kind.host);
        for (auto& future : kind.answers) {
            TimedAnswer answer = future.get();
            EXPECT_EQ(answer.answer, ok);
            EXPECT_LT(answer.took.count(), kind.answeredWithin.count()) << "ms until the answer";
        }
    }
}

namespace {

// Sends every request at once, each on a connection of its own, and reads
// each connection's answer (a 200 with a body of two bytes, or a refusal up
// to the close); the connections stay open until it goes, as a page's kept-
// alive connections do.
class RequestBurst {
public:
    RequestBurst(std::uint16_t port, const std::vector<std::string>& requests, std::chrono::milliseconds wait)
        : requests_(requests), answers_(requests.size()), open_(requests.size(), true) {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        std::vector<bool> sent(requests.size(), false);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            fds_.push_back(nonBlockingConnect(port));
            epoll_event event{};
            event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            event.data.u64 = i;
            if (fds_.back() < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fds_.back(), &event) != 0) {
                open_[i] = false;
            }
        }
        std::size_t waiting = std::size_t(std::count(open_.begin(), open_.end(), true));
        char chunk[4096];
        epoll_event events[256];
        for (const auto until = std::chrono::steady_clock::now() + wait;
             waiting > 0 && std::chrono::steady_clock::now() < until;) {
            const int ready = epoll_wait(epoll, events, 256, 50);
            for (int e = 0; e < ready; ++e) {
                const std::size_t i = events[e].data.u64;
                if (!sent[i] && (events[e].events & EPOLLOUT)) {
                    sent[i] = true;
                    send(fds_[i], requests[i].data(), requests[i].size(), MSG_NOSIGNAL);
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.u64 = i;
                    epoll_ctl(epoll, EPOLL_CTL_MOD, fds_[i], &event);
                    continue;
                }
                ssize_t count = recv(fds_[i], chunk, sizeof chunk, MSG_DONTWAIT);
                if (count > 0) {
                    answers_[i].append(chunk, std::size_t(count));
                }
                const bool closed = count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                if (closed) {
                    open_[i] = false;
                }
                if (closed || answers_[i] == ok) {
                    epoll_ctl(epoll, EPOLL_CTL_DEL, fds_[i], nullptr);
                    --waiting;
                }
            }
        }
        close(epoll);
    }
    ~RequestBurst() {
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    RequestBurst(const RequestBurst&) = delete;
    RequestBurst& operator=(const RequestBurst&) = delete;

    // The requests whose answer was not the origin's, each with what came.
    std::vector<std::string> unanswered() const {
        std::vector<std::string> all;
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            if (answers_[i] != ok) {
                all.push_back(requests_[i].substr(0, requests_[i].find(' ', 4)) + ": \"" + answers_[i] +
                              "\"" + (open_[i] ? "" : " and closed"));
            }
        }
        return all;
    }
    // Connections that the proxy still holds open.
    std::size_t openConnections() const { return std::size_t(std::count(open_.begin(), open_.end(), true)); }

private:
    std::vector<std::string> requests_;
    std::vector<std::string> answers_;
    std::vector<bool> open_;
    std::vector<int> fds_;
};

// A hosts file whose name b has count addresses on loopback, first (by
// default 127.0.0.1, where the origins listen) first.
std::string hostsFileWithManyAddresses(std::size_t count, const std::string& first = "127.0.0.1") {
    std::string hosts = first + " b\n";
    for (std::uint32_t next = 1u << 16; next < (1u << 16) + count - 1; ++next) {
        hosts += "127." + std::to_string(next >> 16 & 255) + "." + std::to_string(next >> 8 & 255) + "." +
                 std::to_string(next & 255) + " b\n";
    }
    return hosts;
}

} // namespace

// A name of the hosts file with some 50,000 addresses (a generated hosts file
// or an ad-block list can give one that many) costs an open connection to it
// no copy of them: a burst of requests for it and for a numeric host, sent all
// at once, is answered whole, and the connections kept open after their
// answers leave the proxy's memory bounded.
TEST_F(KestroNetworkProxyResourceTest, ManyAddressesOfANameCostItsConnectionsNoCopy) {
    ProxyWithOwnSystemFiles services({{"/etc/hosts", hostsFileWithManyAddresses(50'000)}});
    if (!services.canStart()) {
        GTEST_SKIP() << "no mount namespace can be made here for the proxy's own hosts file";
    }
    raiseDescriptorLimit();
    PrivateSessionBus bus(services.directory());
    ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
    LoopbackOrigin origin;
    const std::uint16_t port = start(proxy);
    ASSERT_NE(port, 0) << bus.log();
    const int proxyPid = bus.processOf(Protocol::serviceName);
    registerOrigin(proxy, 1, "secret", "b", origin.port());
    registerOrigin(proxy, 2, "secret", "127.0.0.1", origin.port());

    std::vector<std::string> requests;
    for (int i = 0; i < 250; ++i) {
        const std::string host = i % 5 == 4 ? "127.0.0.1" : "b";
        requests.push_back("GET http://" + host + ":" + std::to_string(origin.port()) + "/" +
                           std::to_string(i) + " HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n");
    }
    // Not a bound on the speed: one that only catches answers that never come.
    RequestBurst burst(port, requests, 120s);
    EXPECT_EQ(burst.unanswered(), std::vector<std::string>{});
    EXPECT_EQ(burst.openConnections(), requests.size()) << "the proxy closed kept-alive connections";
    expectMemoryBounded(proxyPid);
}

namespace {

// A port of 127.0.0.1 that refuses every connection: bound, never listening,
// so that no one else can listen on it while it lives.
class RefusingPort {
public:
    RefusingPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() { close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    // 0 when none could be had.
    std::uint16_t port() const { return port_; }

private:
    int fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port_ = 0;
};

} // namespace

// A name with some 50,000 addresses on a port where nothing listens: a request
// for it tries every address in turn, a second or two of refusals, and then
// gets its 502. (Each attempt once began inside the one before, as deep as the
// list was long.) Such requests on every worker of the proxy hold up no one
// else: the proxy turns to its other connections every few addresses, so that
// requests for a numeric host that come meanwhile are answered before any of
// those lists has been tried to its end. (Without the turns, one took a whole
// list's time.) Their clients then go, which spares the rest of the lists.
TEST_F(KestroNetworkProxyResourceTest, AnOriginThatRefusesEveryAddressOfANameHoldsNoOneUp) {
    ProxyWithOwnSystemFiles services({{"/etc/hosts", hostsFileWithManyAddresses(50'000)}});
    if (!services.canStart()) {
        GTEST_SKIP() << "no mount namespace can be made here for the proxy's own hosts file";
    }
    PrivateSessionBus bus(services.directory());
    ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
    LoopbackOrigin origin;
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::uint16_t port = start(proxy);
    ASSERT_NE(port, 0) << bus.log();
    const int proxyPid = bus.processOf(Protocol::serviceName);
    registerOrigin(proxy, 1, "secret", "b", refusing.port());
    registerOrigin(proxy, 2, "secret", "127.0.0.1", origin.port());
    registerOrigin(proxy, 3, "secret", "b", origin.port());
    // The hosts file read, as it is once the proxy has run for a while.
    ASSERT_EQ(answerWithin(port, requestFor("b", origin.port()), servedWithin), ok);
    {
        SCOPED_TRACE("one request that tries the whole list");
        TcpConnection alone("127.0.0.1", port);
        alone.send(requestFor("b", refusing.port()));
        EXPECT_EQ(alone.readUntilClosed(),
                  "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\nContent-Length: 18\r\n\r\nConnection refused");
    }

    // More than the proxy has workers, so that each has some; they are in
    // the listener's queue before the others.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::unique_ptr<TcpConnection>> refused;
    for (unsigned i = 0; i < 4 * workers; ++i) {
        refused.push_back(std::make_unique<TcpConnection>("127.0.0.1", port));
        refused.back()->send(requestFor("b", refusing.port()));
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("a request for the numeric host meanwhile, " + std::to_string(i));
        EXPECT_EQ(answerWithin(port, requestFor("127.0.0.1", origin.port()), servedWithin), ok);
    }
    // Each list takes thousands of turns of its worker's loop, however busy
    // the machine: one that has been tried to its end held its worker.
    std::vector<pollfd> watches;
    for (auto& connection : refused) {
        watches.push_back({connection->fd(), POLLIN, 0});
    }
    poll(watches.data(), watches.size(), 0);
    for (const pollfd& watch : watches) {
        EXPECT_EQ(watch.revents, 0) << "a list was tried to its end before the numeric host was answered";
    }
    for (auto& connection : refused) {
        connection->reset();
    }
    expectMemoryBounded(proxyPid);
}

namespace {

// Writes content into the file in its place, so that a bind mount of the
// file shows it: the same file, not a new one renamed over it.
void rewriteInPlace(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = pwrite(fd, content.data() + written, content.size() - written, off_t(written));
        if (count <= 0) {
            break;
        }
        written += std::size_t(count);
    }
    const bool cut = written == content.size() && ftruncate(fd, off_t(content.size())) == 0;
    close(fd);
    ASSERT_TRUE(cut) << path << ": " << std::strerror(errno);
}

} // namespace

// Connections that wait for an origin that does not answer hold their name's
// addresses and nothing more: not the whole hosts table of their moment (a
// generated hosts file, an ad-block list, rewritten while they wait), nor a
// copy of the addresses each (a name with some 50,000). Each version of the
// file gives the name b a first address of its own, where the origin takes no
// connection: the connects under way to it show that the proxy has read that
// version, and that connections wait with its addresses.
TEST_F(KestroNetworkProxyResourceTest, ConnectionsThatWaitForTheirOriginHoldOnlyTheirNamesAddresses) {
    struct Case {
        const char* name;
        std::size_t versions;
        std::size_t connectionsPerVersion;
        // Beside b, each with one address.
        std::size_t otherNames;
        // Of b, after its first.
        std::size_t moreAddressesOfB;
        // Of the proxy's memory at the end. Once it has read the large file
        // twice, it holds some 45 MB: the table, and what a read takes
        // besides, which the heap keeps for the next. Connections that each
        // kept the table of their moment took it to 160 MB (7 MB a version);
        // each with a copy of 50,000 addresses, to 330 MB.
        long boundKilobytes;
    };
    const Case cases[] = {
        {"a hosts file of 45,000 names in 20 versions", 20, 6, 45'000, 0, 96 * 1024},
        {"a name of 50,000 addresses", 1, 200, 0, 50'000, memoryBoundKilobytes},
    };
    raiseDescriptorLimit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> firstAddresses;
        for (std::size_t version = 0; version < c.versions; ++version) {
            firstAddresses.push_back("127.0.2." + std::to_string(version + 1));
        }
        UnansweringOrigin origin(firstAddresses);
        const auto hostsFile = [&](std::size_t version) {
            std::string hosts = hostsFileWithManyAddresses(1 + c.moreAddressesOfB, firstAddresses[version]);
            for (std::size_t i = 0; i < c.otherNames; ++i) {
                hosts += "0.0.0.0 n" + std::to_string(i) + ".v" + std::to_string(version) + "\n";
            }
            // A size of each version's own: a rewrite within the file
            // system's timestamp granularity shows all the same.
            return hosts + "#" + std::string(version, '.') + "\n";
        };
        ASSERT_LT(hostsFile(c.versions - 1).size(), HostResolver::maximumHostsFileSize);
        ProxyWithOwnSystemFiles services({{"/etc/hosts", hostsFile(0)}});
        if (!services.canStart()) {
            GTEST_SKIP() << "no mount namespace can be made here for the proxy's own hosts file";
        }
        PrivateSessionBus bus(services.directory());
        ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
        const std::uint16_t port = start(proxy);
        ASSERT_NE(port, 0) << bus.log();
        const int proxyPid = bus.processOf(Protocol::serviceName);
        registerOrigin(proxy, 1, "secret", "b", origin.port());
        const std::string request = "GET http://b:" + std::to_string(origin.port()) +
                                    "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n";

        std::vector<std::unique_ptr<TcpConnection>> waiting;
        const auto connect = [&] {
            waiting.push_back(std::make_unique<TcpConnection>("127.0.0.1", port));
            waiting.back()->send(request);
        };
        for (std::size_t version = 0; version < c.versions; ++version) {
            const std::string& first = firstAddresses[version];
            if (version > 0) {
                ASSERT_NO_FATAL_FAILURE(rewriteInPlace(services.ownFile("/etc/hosts"), hostsFile(version)));
            }
            // The first connection starts the proxy's read of the file. Until
            // that has ended, connections come to wait with the version
            // before: the next comes a while later.
            const auto underWay = [&](std::map<std::string, std::size_t> counts) {
                return counts[first] + (version > 0 ? counts[firstAddresses[version - 1]] : 0);
            };
            auto pause = 10ms;
            for (const auto until = std::chrono::steady_clock::now() + 60s;
                 origin.connectsUnderWay()[first] == 0;) {
                ASSERT_LT(std::chrono::steady_clock::now(), until)
                    << "the proxy does not take version " << version << " of the hosts file";
                const std::size_t before = underWay(origin.connectsUnderWay());
                connect();
                ASSERT_TRUE(waitFor([&] { return underWay(origin.connectsUnderWay()) > before; }, 60s))
                    << "a connection does not wait for the origin";
                std::this_thread::sleep_for(pause);
                pause = std::min(2 * pause, std::chrono::milliseconds(200));
            }
            // Then the rest at once, all with this version's.
            for (std::size_t count = origin.connectsUnderWay()[first]; count < c.connectionsPerVersion;
                 ++count) {
                connect();
            }
            ASSERT_TRUE(
                waitFor([&] { return origin.connectsUnderWay()[first] >= c.connectionsPerVersion; }, 60s))
                << "connections do not wait for the origin";
        }
        if (!addressSanitized) {
            EXPECT_LT(residentKilobytes(proxyPid), c.boundKilobytes)
                << "with " << waiting.size() << " connections waiting";
        }
    }
}

namespace {

int openDescriptorsOf(int pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

} // namespace

// Connections that wait for a name whose every address drops what it is
// sent (here 50 addresses whose queues of connections are full) hold four
// descriptors each at the most: the client's socket and the attempts open at
// once, however many addresses the name has and however long they wait. The
// proxy's budget of connections under its descriptor limit counts as many
// (its limit of 1024, less 64 spare, over four: 240). 200 such connections,
// within it, leave it the descriptors to serve a numeric host meanwhile; 300,
// beyond it, are not all taken: those past the budget wait in the listener's
// queue, and the proxy never runs out of descriptors (it would take and close
// newcomers, and fail attempts with "Too many open files").
TEST_F(KestroNetworkProxyResourceTest, ConnectionsToANameOfSilentAddressesHoldFourDescriptorsEach) {
    constexpr int descriptorLimit = 1024;
    constexpr std::size_t budget = (descriptorLimit - 64) / 4;
    constexpr std::size_t descriptorsEach = 4;
    struct Case {
        const char* name;
        std::size_t waiting;
    };
    const Case cases[] = {{"within the budget", 200}, {"beyond the budget", 300}};
    raiseDescriptorLimit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t taken = std::min(c.waiting, budget);
        std::vector<std::string> silentAddresses;
        std::string hosts;
        for (int i = 1; i <= 50; ++i) {
            silentAddresses.push_back("127.0.3." + std::to_string(i));
            hosts += silentAddresses.back() + " silent\n";
        }
        ProxyWithOwnSystemFiles services({{"/etc/hosts", hosts}}, ProxyWithOwnSystemFiles::builtExecutable(),
                                         descriptorLimit);
        if (!services.canStart()) {
            GTEST_SKIP() << "no mount namespace can be made here for the proxy's own hosts file";
        }
        UnansweringOrigin silent(silentAddresses);
        LoopbackOrigin origin;
        PrivateSessionBus bus(services.directory());
        ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
        const std::uint16_t port = start(proxy);
        ASSERT_NE(port, 0) << bus.log();
        const int proxyPid = bus.processOf(Protocol::serviceName);
        registerOrigin(proxy, 1, "secret", "silent", silent.port());
        registerOrigin(proxy, 2, "secret", "127.0.0.1", origin.port());
        // The hosts file read, as it is once the proxy has run for a while.
        ASSERT_EQ(answerWithin(port, requestFor("127.0.0.1", origin.port()), servedWithin), ok);
        const int before = openDescriptorsOf(proxyPid);

        std::vector<std::unique_ptr<TcpConnection>> clients;
        for (std::size_t i = 0; i < c.waiting; ++i) {
            clients.push_back(std::make_unique<TcpConnection>("127.0.0.1", port));
            clients.back()->send(requestFor("silent", silent.port()));
        }
        const auto underWay = [&] {
            std::size_t count = 0;
            for (const auto& [address, connects] : silent.connectsUnderWay()) {
                count += connects;
            }
            return count;
        };
        ASSERT_TRUE(waitFor([&] { return underWay() >= taken * (descriptorsEach - 1); }, 60s))
            << underWay() << " connects under way";
        // Past the moment when the first attempts give their places to later
        // addresses (a few seconds).
        int most = 0;
        for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
            most = std::max(most, openDescriptorsOf(proxyPid));
            std::this_thread::sleep_for(20ms);
        }
        // Beyond the budget, each of the proxy's workers (8 at the most) may
        // hold a connection it has taken and waits to admit, its client's
        // socket alone.
        const std::size_t heldByWorkers = c.waiting > budget ? 8 : 0;
        // And a few that the service may open for a moment besides (its hosts
        // file when it has changed).
        EXPECT_LE(most, before + int(taken * descriptorsEach + heldByWorkers) + 8)
            << before << " before the connections, under a limit of " << descriptorLimit;
        std::size_t waitingToBeTaken = 0;
        for (const TcpSocketState& socket : ipv4TcpSockets()) {
            if (socket.state == 10 && socket.localPort == port) {
                waitingToBeTaken += socket.receiveQueue;
            }
        }
        EXPECT_GE(waitingToBeTaken, c.waiting - taken - heldByWorkers) << "connections waiting in the listener's queue";
        for (std::size_t i = 0; i < clients.size(); ++i) {
            pollfd readable{clients[i]->fd(), POLLIN, 0};
            EXPECT_EQ(poll(&readable, 1, 0), 0) << "connection " << i << " was answered or closed";
        }
        if (c.waiting <= budget) {
            EXPECT_EQ(answerWithin(port, requestFor("127.0.0.1", origin.port()), servedWithin), ok);
        }
        for (auto& client : clients) {
            client->reset();
        }
    }
}

// The service starts with files of its own from a folder of any name (a
// build folder in a clone named so): the proxy reads the hosts file it was
// given, so the script mounted it and started the executable.
TEST_F(KestroNetworkProxyResourceTest, OwnSystemFilesFromAFolderOfAnyName) {
    for (const std::string name : {"it's $HOME dir", "quote\"d `tick` back\\slash"}) {
        SCOPED_TRACE(name);
        TemporaryDirectory folder("wendar-proxy-folder-");
        const std::string executable = folder.file(name) + "/KestroNetworkProxy";
        std::filesystem::create_directory(folder.file(name));
        std::filesystem::create_symlink(std::string(std::getenv("WENDAR_BIN_DIR")) + "/KestroNetworkProxy",
                                        executable);
        ProxyWithOwnSystemFiles services({{"/etc/hosts", "127.0.0.1 own-hosts.test\n"}}, executable);
        if (!services.canStart()) {
            GTEST_SKIP() << "no mount namespace can be made here for the proxy's own hosts file";
        }
        PrivateSessionBus bus(services.directory());
        ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
        LoopbackOrigin origin;
        const std::uint16_t port = start(proxy);
        ASSERT_NE(port, 0) << bus.log();
        registerOrigin(proxy, 1, "secret", "own-hosts.test", origin.port());
        EXPECT_EQ(answerWithin(port,
                               "GET http://own-hosts.test:" + std::to_string(origin.port()) +
                                   "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n",
                               servedWithin),
                  ok)
            << bus.log();
    }
}
