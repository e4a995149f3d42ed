#pragma once

// Real TCP peers for the proxy's tests: an origin server on loopback that
// runs a handler per connection, and a blocking client connection.

#include "tests/support/ProcessStatus.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendar::test {

class ConnectionAcceptor;

// A blocking TCP connection. Reads give up after a generous minute so that a
// broken proxy fails the test instead of hanging it.
class TcpConnection {
public:
    // To host (an IPv4 or IPv6 literal) and port; throws when refused.
    TcpConnection(const std::string& host, int port);
    explicit TcpConnection(int adoptedFd) : fd_(adoptedFd) {}
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    int fd() const { return fd_; }
    void send(const std::string& data);
    void shutdownSending();
    // Through the first CR LF CR LF; what came after it stays for the next read.
    std::string readHead();
    // A whole response with a Content-Length body.
    std::string readResponse();
    // Exactly count bytes, or fewer when the peer closes first.
    std::string readExactly(std::size_t count);
    // Everything until the peer closes (or resets) the connection.
    std::string readUntilClosed();
    // Closes with a reset instead of an orderly end.
    void reset();

private:
    // Up to size bytes, 0 at the end; -1 after a reset.
    long readSome(char* into, std::size_t size);
    int fd_ = -1;
    std::string buffered_;
};

// Serves connections on 127.0.0.1 (or ::1), or on a socket given, each in a
// thread of its own with the handler. The destructor closes the listener and
// waits for the handlers.
class LoopbackOrigin {
public:
    using Handler = std::function<void(TcpConnection& connection)>;
    // Without a handler: answering().
    explicit LoopbackOrigin(Handler handler = nullptr, bool ipv6 = false);
    // A socket that listens already (one of another network namespace's, say).
    struct Listening {
        int descriptor;
    };
    // Serves the connections of that socket, which it owns from here on.
    explicit LoopbackOrigin(Listening listening, Handler handler = nullptr);
    ~LoopbackOrigin();

    int port() const { return port_; }
    // Every request head the answering handler received, in order.
    std::vector<std::string> heads() const;
    // A handler that answers every request head with 200 and the body "ok",
    // and records the heads.
    Handler answering();

private:
    // Its port, and each connection handled on a thread of its own.
    void serve(int listening);

    Handler handler_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<std::thread> connections_;
    std::unique_ptr<ConnectionAcceptor> acceptor_;
};

// An origin on 127.0.0.1 that accepts every connection and holds it open
// without reading or answering, until it goes.
class HoldingOrigin {
public:
    HoldingOrigin();
    ~HoldingOrigin();
    HoldingOrigin(const HoldingOrigin&) = delete;
    HoldingOrigin& operator=(const HoldingOrigin&) = delete;

    int port() const { return port_; }
    // Connections accepted so far.
    std::size_t accepted() const { return accepted_; }

private:
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::vector<int> held_;
    std::unique_ptr<ConnectionAcceptor> acceptor_;
};

// An origin whose connects never complete, as one that has stopped
// answering: on each of the loopback addresses given, all on one port, a
// socket listens whose queue of connections waiting to be accepted a few
// connections of its own fill, and that accepts none. The kernel drops every
// SYN that comes after them, and a connect to it stays under way (SYN sent)
// for minutes, as long as the connecting side tries again.
class UnansweringOrigin {
public:
    // IPv4 loopback addresses; throws when no port can be had on all of them.
    explicit UnansweringOrigin(const std::vector<std::string>& addresses);
    ~UnansweringOrigin();
    UnansweringOrigin(const UnansweringOrigin&) = delete;
    UnansweringOrigin& operator=(const UnansweringOrigin&) = delete;

    int port() const { return port_; }
    // Connects under way to port() by address, of any process (the origin's
    // own have connected): those of a proxy that waits for the origin.
    std::map<std::string, std::size_t> connectsUnderWay() const;

private:
    bool listenOn(const std::vector<std::string>& addresses, int port);
    void closeAll();

    int port_ = 0;
    std::vector<int> listeners_;
    std::vector<std::unique_ptr<TcpConnection>> fillers_;
};

// An IPv4 TCP socket of this network namespace, whoever holds it, as
// /proc/net/tcp shows it.
struct TcpSocketState {
    std::string localAddress;
    int localPort = 0;
    std::string remoteAddress;
    int remotePort = 0;
    // The kernel's number of the state: 1 established, 2 SYN sent, 10 listening.
    int state = 0;
    // For a listener: its backlog, and the connections waiting to be accepted.
    // For a connection: the bytes it has not sent yet, and those that have come
    // and not been read.
    std::size_t sendQueue = 0;
    std::size_t receiveQueue = 0;
};
std::vector<TcpSocketState> ipv4TcpSockets();

} // namespace wendar::test
