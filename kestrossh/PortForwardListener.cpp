#include "kestrossh/PortForwardListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendar::kestrossh {

std::variant<std::unique_ptr<PortForwardListener>, std::string>
PortForwardListener::open(EventLoop& loop, int desiredPort, const std::shared_ptr<ForwardPlaces>& places,
                          AcceptHandler onAccept, ComplaintLog& log) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("Cannot create a listening socket: ") + std::strerror(errno);
    }
    // Lets a forward come back on its old port while earlier connections are
    // in TIME_WAIT; a port someone listens on is still refused.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(desiredPort));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) {
            return "Local port " + std::to_string(desiredPort) + " is already in use";
        }
        return "Cannot listen on local port " + std::to_string(desiredPort) + ": " + std::strerror(error);
    }
    if (::listen(fd, listenBacklog) != 0) {
        int error = errno;
        ::close(fd);
        return "Cannot listen on local port " + std::to_string(desiredPort) + ": " + std::strerror(error);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    return std::unique_ptr<PortForwardListener>(
        new PortForwardListener(loop, fd, port, places, std::move(onAccept), log));
}

PortForwardListener::PortForwardListener(EventLoop& loop, int fd, int port,
                                         const std::shared_ptr<ForwardPlaces>& places, AcceptHandler onAccept,
                                         ComplaintLog& log)
    : loop_(loop), fd_(fd), port_(port), onAccept_(std::move(onAccept)), log_(log), places_(places),
      forward_(places->addForward()) {
    watchId_ = loop_.watch(fd_, POLLIN, [this](short) { acceptAll(); });
    forward_->placeFreed = [this] { resume(); };
}

PortForwardListener::~PortForwardListener() {
    // Its connections may outlive it, and free their places later.
    forward_->placeFreed = nullptr;
    loop_.unwatch(watchId_);
    if (pauseTimer_) {
        loop_.cancelTimer(pauseTimer_);
    }
    ::close(fd_);
}

void PortForwardListener::acceptAll() {
    // A few at a time: a local program that connects as fast as it can must
    // not keep the loop from the application's requests (the listener is
    // still readable, and the next round takes more).
    for (int accepted = 0; accepted < maximumAcceptsPerRound; ++accepted) {
        if (!places_->hasRoomFor(*forward_)) {
            stopTaking();
            return;
        }
        sockaddr_in client{};
        socklen_t length = sizeof client;
        int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&client), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                tellNoneWaits();
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: pause instead of spinning on a pending
                // connection that cannot be taken yet.
                log_.log("cannot accept", std::string("cannot accept on local port ") +
                                              std::to_string(port_) + ": " + std::strerror(errno));
                loop_.setEvents(watchId_, 0);
                pauseTimer_ = loop_.addTimer(std::chrono::milliseconds(100), [this] {
                    pauseTimer_ = 0;
                    loop_.setEvents(watchId_, POLLIN);
                });
            }
            return;
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        onAccept_(fd, ntohs(client.sin_port), std::make_unique<ForwardPlaces::Place>(places_, forward_));
    }
}

void PortForwardListener::stopTaking() {
    waitingForPlace_ = true;
    pollfd pending{fd_, POLLIN, 0};
    if (::poll(&pending, 1, 0) <= 0) {
        // None waits: the next to come wakes the listener, finds no place and
        // is told of.
        tellNoneWaits();
        return;
    }
    loop_.setEvents(watchId_, 0);
    // Once until the queue is empty again, however often a freed place lets
    // one more in meanwhile.
    if (!holdingBack_) {
        holdingBack_ = true;
        log_.log("connections wait",
                 "connections to local port " + std::to_string(port_) +
                     " wait for a place: the forwards hold as many connections as they may");
    }
}

void PortForwardListener::tellNoneWaits() {
    if (holdingBack_) {
        holdingBack_ = false;
        log_.log("connections taken", "connections to local port " + std::to_string(port_) +
                                          " are taken again: none waits for a place");
    }
}

void PortForwardListener::resume() {
    // A pause for want of descriptors ends with its timer.
    if (waitingForPlace_ && pauseTimer_ == 0 && places_->hasRoomFor(*forward_)) {
        waitingForPlace_ = false;
        loop_.setEvents(watchId_, POLLIN);
    }
}

} // namespace wendar::kestrossh
