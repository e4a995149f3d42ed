#pragma once

#include "kestrossh/ComplaintLog.h"
#include "kestrossh/EventLoop.h"
#include "kestrossh/ForwardPlaces.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace wendar::kestrossh {

// A listening TCP socket on 127.0.0.1 for one port forward. Only the loopback
// interface: the forwarded server ports must not become reachable from the
// network. Each accepted connection (non-blocking, TCP_NODELAY) is handed to
// onAccept with the client's port and its place among the forwards'
// connections; while places has none for this forward, the listener takes no
// connection and the kernel's queue holds them (the log says so, and again
// once none waits).
class PortForwardListener {
public:
    using AcceptHandler =
        std::function<void(int fd, int clientPort, std::unique_ptr<ForwardPlaces::Place> place)>;

    // Listens on desiredPort, or on a free port for 0. Returns the listener or
    // an error text (a busy port among them). Its lines go to log: a local
    // program's connections make them.
    static std::variant<std::unique_ptr<PortForwardListener>, std::string>
    open(EventLoop& loop, int desiredPort, const std::shared_ptr<ForwardPlaces>& places, AcceptHandler onAccept,
         ComplaintLog& log);
    ~PortForwardListener();
    PortForwardListener(const PortForwardListener&) = delete;
    PortForwardListener& operator=(const PortForwardListener&) = delete;

    int localPort() const { return port_; }

private:
    PortForwardListener(EventLoop& loop, int fd, int port, const std::shared_ptr<ForwardPlaces>& places,
                        AcceptHandler onAccept, ComplaintLog& log);
    void acceptAll();
    void stopTaking();
    // The queue is empty: the log says so once connections waited in it.
    void tellNoneWaits();
    void resume();

    static constexpr int maximumAcceptsPerRound = 64;
    // Connections the kernel holds for us while we take none: a burst of a
    // few hundred at once waits there instead of being refused.
    static constexpr int listenBacklog = 512;

    EventLoop& loop_;
    int fd_;
    int port_;
    AcceptHandler onAccept_;
    ComplaintLog& log_;
    EventLoop::WatchId watchId_ = 0;
    EventLoop::TimerId pauseTimer_ = 0;
    std::shared_ptr<ForwardPlaces> places_;
    std::shared_ptr<ForwardPlaces::Forward> forward_;
    bool waitingForPlace_ = false;
    // Told in the log: connections wait in the queue for a place.
    bool holdingBack_ = false;
};

} // namespace wendar::kestrossh
