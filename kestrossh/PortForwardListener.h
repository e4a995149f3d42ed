#pragma once

#include "kestrossh/ComplaintLog.h"
#include "kestrossh/EventLoop.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace wendar::kestrossh {

// A listening TCP socket on 127.0.0.1 for one port forward. Only the loopback
// interface: the forwarded server ports must not become reachable from the
// network. Each accepted connection (non-blocking, TCP_NODELAY) is handed to
// onAccept with the client's port.
class PortForwardListener {
public:
    using AcceptHandler = std::function<void(int fd, int clientPort)>;

    // Listens on desiredPort, or on a free port for 0. Returns the listener or
    // an error text (a busy port among them). Its lines go to log: a local
    // program's connections make them.
    static std::variant<std::unique_ptr<PortForwardListener>, std::string>
    open(EventLoop& loop, int desiredPort, AcceptHandler onAccept, ComplaintLog& log);
    ~PortForwardListener();
    PortForwardListener(const PortForwardListener&) = delete;
    PortForwardListener& operator=(const PortForwardListener&) = delete;

    int localPort() const { return port_; }

private:
    PortForwardListener(EventLoop& loop, int fd, int port, AcceptHandler onAccept, ComplaintLog& log);
    void acceptAll();

    static constexpr int maximumAcceptsPerRound = 64;

    EventLoop& loop_;
    int fd_;
    int port_;
    AcceptHandler onAccept_;
    ComplaintLog& log_;
    EventLoop::WatchId watchId_ = 0;
    EventLoop::TimerId pauseTimer_ = 0;
};

} // namespace wendar::kestrossh
