/*
 * Supplies real loopback TCP peers for the proxy tests: a blocking client connection, three kinds
 * of origin, and a reader of the kernel's IPv4 TCP socket table. TcpConnection keeps any bytes
 * read past a request head in buffered_, and every read drains that buffer before it touches the
 * socket. LoopbackOrigin gives each accepted descriptor a thread of its own, which wraps it in a
 * TcpConnection and runs the handler; its destructor drops the acceptor and then joins those
 * threads. UnansweringOrigin fills backlogs of one with its own connects, then polls
 * ipv4TcpSockets until the kernel reports those connects queued, so SYNs that come later go
 * unanswered.
 */
#include "tests/services/ProxyTestPeers.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ConnectionAcceptor.h"
#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace wendar::test {

namespace {

// Fills storage from a numeric literal, trying IPv4 before IPv6, and returns the length to pass to
// bind or connect. Any literal is accepted, not only loopback ones; a host name throws because
// nothing is resolved. For example, "::1" with port 8080 gives an AF_INET6 address of length
// sizeof(sockaddr_in6).
socklen_t loopbackAddress(const std::string& host, int port, sockaddr_storage& storage) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    // The same storage is reinterpreted for IPv6; sockaddr_storage is large enough for either
    // form, and every caller in this file zeroes it first.
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    throw std::runtime_error("not an address: " + host);
}

} // namespace

TcpConnection::TcpConnection(const std::string& host, int port) {
    sockaddr_storage address{};
    socklen_t length = loopbackAddress(host, port, address);
    // The socket's family follows the parsed literal, so an IPv6 host gets an IPv6 socket.
    fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // errno is saved before close, which can overwrite it, so the message names connect's own
        // error.
        int error = errno;
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                                 std::strerror(error));
    }
}

// A descriptor of -1, as left by reset or a failed connect, is not closed a second time.
TcpConnection::~TcpConnection() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// ::send may write fewer bytes than asked, so the loop resumes at offset until everything is
// written; an empty string sends nothing. MSG_NOSIGNAL turns a write to a closed peer into an
// EPIPE exception instead of a SIGPIPE that would end the test process.
void TcpConnection::send(const std::string& data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        ssize_t sent = ::send(fd_, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        offset += std::size_t(sent);
    }
}

// Ends only the sending direction: the peer reads end of stream, while this side can still read
// the answer.
void TcpConnection::shutdownSending() { shutdown(fd_, SHUT_WR); }

// A linger of on with zero seconds makes close discard unsent data and send RST instead of FIN.
void TcpConnection::reset() {
    linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd_);
    fd_ = -1;
}

// Buffered bytes come first, so whatever readHead read beyond a head reaches the next read in
// order.
long TcpConnection::readSome(char* into, std::size_t size) {
    if (!buffered_.empty()) {
        std::size_t count = std::min(size, buffered_.size());
        std::memcpy(into, buffered_.data(), count);
        buffered_.erase(0, count);
        return long(count);
    }
    pollfd watch{fd_, POLLIN, 0};
    // A timeout (poll returns 0) and a poll error (-1) both throw; a recv of 0 means the peer
    // ended, and any recv error is reported as -1.
    if (poll(&watch, 1, 60000) != 1) {
        throw std::runtime_error("nothing to read for a minute");
    }
    ssize_t count = recv(fd_, into, size, 0);
    return count < 0 ? -1 : long(count);
}

// Reads in 16 KiB chunks until the accumulated text holds CR LF CR LF, so a head split across many
// reads is still found. The bytes after the terminator are put in front of buffered_, ahead of
// anything still waiting there. For example, a read of "H\r\n\r\nok" returns "H\r\n\r\n" and
// leaves "ok". At end of stream or a reset it returns what it has, which may be empty or a partial
// head.
std::string TcpConnection::readHead() {
    std::string head;
    char chunk[16384];
    while (true) {
        if (std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
            buffered_ = head.substr(end + 4) + buffered_;
            head.resize(end + 4);
            return head;
        }
        long count = readSome(chunk, sizeof chunk);
        if (count <= 0) {
            return head;
        }
        head.append(chunk, std::size_t(count));
    }
}

// Only the exact, case-sensitive text "Content-Length: " is recognised; without it the length is 0
// and the head alone is returned. stoul stops at the CR, so "Content-Length: 2\r\n" gives 2.
std::string TcpConnection::readResponse() {
    std::string head = readHead();
    std::size_t length = 0;
    if (std::size_t field = head.find("Content-Length: "); field != std::string::npos) {
        length = std::stoul(head.substr(field + 16));
    }
    return head + readExactly(length);
}

std::string TcpConnection::readExactly(std::size_t count) {
    std::string data;
    std::vector<char> chunk(65536);
    while (data.size() < count) {
        // Asks for no more than is still missing, so bytes beyond count stay for the next read.
        // For example, a count of 100000 takes at most 65536 bytes and then 34464.
        long got = readSome(chunk.data(), std::min(chunk.size(), count - data.size()));
        if (got <= 0) {
            break;
        }
        data.append(chunk.data(), std::size_t(got));
    }
    return data;
}

std::string TcpConnection::readUntilClosed() {
    std::string data;
    std::vector<char> chunk(65536);
    while (true) {
        long got = readSome(chunk.data(), chunk.size());
        if (got <= 0) {
            return data;
        }
        data.append(chunk.data(), std::size_t(got));
    }
}

// Binding port 0 lets the kernel choose a free port; serve reads it back with getsockname.
LoopbackOrigin::LoopbackOrigin(Handler handler, bool ipv6) : handler_(std::move(handler)) {
    if (!handler_) {
        handler_ = answering();
    }
    sockaddr_storage address{};
    socklen_t length = loopbackAddress(ipv6 ? "::1" : "127.0.0.1", 0, address);
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The || chain stops at the first call that fails, and errno is read before close, so the
    // message names that call's error.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("origin cannot listen: " + reason);
    }
    serve(fd);
}

// From here the descriptor belongs to this object: serve closes it if its port cannot be read, and
// otherwise hands it to the acceptor.
LoopbackOrigin::LoopbackOrigin(Listening listening, Handler handler) : handler_(std::move(handler)) {
    if (!handler_) {
        handler_ = answering();
    }
    serve(listening.descriptor);
}

void LoopbackOrigin::serve(int listening) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string reason = std::strerror(errno);
        close(listening);
        throw std::runtime_error("origin has no port: " + reason);
    }
    // ss_family decides which structure holds the port, since the socket may be IPv4 or IPv6.
    port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // mutex_ guards connections_ while a thread is added. Each client gets its own thread, so one
    // blocked handler does not delay the others. The TcpConnection closes the client descriptor
    // when the thread ends. Exceptions from the handler, such as the read timeout or a send
    // failure, are caught, because an exception escaping a std::thread's function would call
    // std::terminate.
    acceptor_ = std::make_unique<ConnectionAcceptor>(listening, [this](int client) {
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, client] {
            TcpConnection connection(client);
            try {
                handler_(connection);
            } catch (const std::exception&) {
                // The proxy ended the connection; the test sees why.
            }
        });
    });
}

LoopbackOrigin::~LoopbackOrigin() {
    acceptor_.reset(); // no connection comes any more
    // Each join waits for its handler to return; for answering() that happens when the peer ends
    // the connection, or when a read throws after its minute.
    for (auto& connection : connections_) {
        connection.join();
    }
}

// Returns a copy taken under the lock, because handler threads may append at the same time.
std::vector<std::string> LoopbackOrigin::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

// Serves any number of requests on one kept-alive connection: each head is recorded under mutex_
// and answered with a fixed two-byte body. An empty head means the peer closed or reset, and the
// handler returns.
LoopbackOrigin::Handler LoopbackOrigin::answering() {
    return [this](TcpConnection& connection) {
        while (true) {
            std::string head = connection.readHead();
            if (head.empty()) {
                return;
            }
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(head);
            }
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    };
}

HoldingOrigin::HoldingOrigin() {
    const LoopbackListener listener = listenOnLoopback(SOMAXCONN);
    port_ = listener.port;
    // Accepted descriptors are neither read nor written, only closed in the destructor. accepted_
    // is atomic, so accepted() can be read while connections arrive.
    acceptor_ = std::make_unique<ConnectionAcceptor>(listener.descriptor, [this](int client) {
        held_.push_back(client);
        ++accepted_;
    });
}

HoldingOrigin::~HoldingOrigin() {
    acceptor_.reset();
    // Closing each held descriptor is what the peers see as the end of their connection.
    for (int fd : held_) {
        close(fd);
    }
}

UnansweringOrigin::UnansweringOrigin(const std::vector<std::string>& addresses) {
    // The first address takes a port that the system chooses; the others
    // need it free as well.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
        // listenOn binds the first address to port 0 and every later one to the port the kernel
        // gave the first. If that port is taken on a later address, closeAll discards everything
        // and resets port_ to 0, so the loop tries again, up to 20 times.
        if (!listenOn(addresses, 0)) {
            closeAll();
        }
    }
    if (port_ == 0) {
        throw std::runtime_error("no port is free on every address of the unanswering origin");
    }
    // A backlog of one: two waiting connections fill the queue. A connect
    // returns before the kernel has queued its connection, so the queues are
    // looked at until they are full.
    for (const std::string& address : addresses) {
        for (int i = 0; i < 2; ++i) {
            // fillers_ keeps these connections open for the origin's whole lifetime; closing them
            // would empty the queues again.
            fillers_.push_back(std::make_unique<TcpConnection>(address, port_));
        }
    }
    // Counts listening sockets on port_ (state 10) whose receive queue exceeds their send queue;
    // for a listener those are its waiting connections and its backlog, so two waiting against a
    // backlog of one gives 2 > 1. The queues are full when every listener counts.
    const auto full = [this] {
        std::size_t count = 0;
        for (const TcpSocketState& socket : ipv4TcpSockets()) {
            const bool listening = socket.state == 10 && socket.localPort == port_;
            count += listening && socket.receiveQueue > socket.sendQueue;
        }
        return count == listeners_.size();
    };
    // Polls every 10 ms for at most 60 seconds. On timeout, closeAll drops the fillers and
    // listeners before throwing, because a constructor that throws runs no destructor.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); !full();) {
        if (std::chrono::steady_clock::now() > until) {
            closeAll();
            throw std::runtime_error("the unanswering origin's queues did not fill");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

UnansweringOrigin::~UnansweringOrigin() {
    closeAll();
}

// Each descriptor joins listeners_ before bind, so closeAll also closes one whose bind or listen
// failed. The socket is always AF_INET, so the addresses must be IPv4 literals. port_ is set only
// after every address has succeeded.
bool UnansweringOrigin::listenOn(const std::vector<std::string>& addresses, int port) {
    for (const std::string& address : addresses) {
        sockaddr_storage storage{};
        socklen_t length = loopbackAddress(address, port, storage);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        listeners_.push_back(fd);
        if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 1) != 0) {
            return false;
        }
        if (port == 0) {
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
                return false;
            }
            port = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        }
    }
    port_ = port;
    return true;
}

void UnansweringOrigin::closeAll() {
    fillers_.clear();
    for (int fd : listeners_) {
        close(fd);
    }
    listeners_.clear();
    // A port_ of 0 is what the constructor's retry loop reads as a failed attempt.
    port_ = 0;
}

std::map<std::string, std::size_t> UnansweringOrigin::connectsUnderWay() const {
    std::map<std::string, std::size_t> counts;
    for (const TcpSocketState& socket : ipv4TcpSockets()) {
        // Counts sockets in SYN sent (state 2) aimed at port_, keyed by remote address, from any
        // process; only IPv4 ones appear in /proc/net/tcp.
        if (socket.state == 2 && socket.remotePort == port_) {
            ++counts[socket.remoteAddress];
        }
    }
    return counts;
}

// Reads /proc/net/tcp row by row after its header line, skipping any row that lacks the first five
// fields. Addresses, ports, the state and the queues are all hexadecimal; for example, the port
// "1F90" becomes 8080.
std::vector<TcpSocketState> ipv4TcpSockets() {
    // "0100007F:1F90": the address's bytes in network order read as a number
    // of this machine, and the port, in hex.
    const auto endpoint = [](const std::string& text, std::string& address, int& port) {
        in_addr binary{};
        binary.s_addr = in_addr_t(std::stoul(text.substr(0, text.find(':')), nullptr, 16));
        char dotted[INET_ADDRSTRLEN] = {};
        address = inet_ntop(AF_INET, &binary, dotted, sizeof dotted);
        port = std::stoi(text.substr(text.find(':') + 1), nullptr, 16);
    };
    std::vector<TcpSocketState> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, local, remote, state, queues;
        if (!(fields >> number >> local >> remote >> state >> queues)) {
            continue;
        }
        TcpSocketState socket;
        endpoint(local, socket.localAddress, socket.localPort);
        endpoint(remote, socket.remoteAddress, socket.remotePort);
        socket.state = std::stoi(state, nullptr, 16);
        // The queues field is "tx:rx": the part before the colon is sendQueue and the part after
        // it is receiveQueue.
        socket.sendQueue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
        socket.receiveQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        sockets.push_back(socket);
    }
    return sockets;
}

} // namespace wendar::test
