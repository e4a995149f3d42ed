#include "services/networkproxy/ProxyPipeline.h"

#include "services/networkproxy/KestroNetworkProxyController.h"
#include "services/networkproxy/RequestParser.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wendar {

namespace {

constexpr std::string_view headTerminator = "\r\n\r\n";
// How often one event may fill and empty a direction's pipe before the loop
// turns to other connections.
constexpr int roundsPerEvent = 4;
// What a refused client may still send (and we throw away) before we stop
// waiting for it to close.
constexpr std::size_t maximumDiscarded = 1024 * 1024;

int pendingSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

} // namespace

ProxyPipeline::ProxyPipeline(int clientFd, KestroNetworkProxyController& controller)
    : controller_(controller), client_(*this, Side::client), server_(*this, Side::server) {
    client_.fd = clientFd;
}

ProxyPipeline::~ProxyPipeline() {
    if (client_.fd >= 0) {
        close(client_.fd);
    }
    if (server_.fd >= 0) {
        close(server_.fd);
    }
}

void ProxyPipeline::start() { setInterest(client_, EPOLLIN); }

void ProxyPipeline::Endpoint::handleEvents(std::uint32_t events) { pipeline.handleEvents(side, events); }

void ProxyPipeline::handleEvents(Side side, std::uint32_t events) {
    const bool failedOrHungUp = events & (EPOLLERR | EPOLLHUP);
    switch (phase_) {
    case Phase::readingHead:
        readHead();
        return;
    case Phase::refusing:
        discardRefusedRequest();
        return;
    case Phase::resolving:
        // Only the client is watched, for its going away.
        if (failedOrHungUp) {
            cancel();
        }
        return;
    case Phase::connecting:
    case Phase::sendingHead:
        if (side == Side::server) {
            phase_ == Phase::connecting ? finishConnecting() : sendPendingHead();
        } else if (failedOrHungUp) {
            cancel();
        }
        return;
    case Phase::relaying:
        break;
    case Phase::closed:
        return;
    }

    if (side == Side::client) {
        if (events & EPOLLERR) {
            cancel();
            return;
        }
        if (events & (EPOLLIN | EPOLLHUP)) {
            pump(up_, client_, server_);
        }
        if (phase_ == Phase::relaying && (events & EPOLLOUT)) {
            pump(down_, server_, client_);
        }
    } else {
        if (events & EPOLLERR) {
            int error = pendingSocketError(server_.fd);
            originFailed(error ? error : ECONNRESET);
            return;
        }
        if (events & EPOLLOUT) {
            pump(up_, client_, server_);
        }
        if (phase_ == Phase::relaying && (events & (EPOLLIN | EPOLLHUP))) {
            pump(down_, server_, client_);
        }
    }
    if (phase_ == Phase::relaying) {
        updateInterest();
    }
}

void ProxyPipeline::readHead() {
    std::vector<char>& buffer = controller_.readBuffer();
    ssize_t count = recv(client_.fd, buffer.data(), buffer.size(), 0);
    if (count < 0 && wouldBlock(errno)) {
        return;
    }
    if (count <= 0) {
        // The client went away before its head was complete.
        cancel();
        return;
    }
    std::string_view chunk(buffer.data(), std::size_t(count));
    std::size_t searchFrom = headBuffer_.size() >= 3 ? headBuffer_.size() - 3 : 0;
    if (headBuffer_.empty()) {
        // Most heads arrive in one piece: parse them where they are.
        if (std::size_t end = chunk.find(headTerminator); end != std::string_view::npos) {
            std::size_t length = end + headTerminator.size();
            if (length > maximumHeadSize) {
                refuse("400 Bad Request", "Malformed request.");
            } else {
                handleRequestHead(chunk.substr(0, length), chunk.substr(length));
            }
            return;
        }
    }
    headBuffer_.append(chunk);
    std::size_t end = headBuffer_.find(headTerminator, searchFrom);
    if (end == std::string::npos) {
        if (headBuffer_.size() >= maximumHeadSize) {
            refuse("400 Bad Request", "Malformed request.");
        }
        return;
    }
    std::size_t length = end + headTerminator.size();
    if (length > maximumHeadSize) {
        refuse("400 Bad Request", "Malformed request.");
        return;
    }
    std::string collected = std::move(headBuffer_);
    headBuffer_ = std::string();
    std::string_view all(collected);
    handleRequestHead(all.substr(0, length), all.substr(length));
}

void ProxyPipeline::handleRequestHead(std::string_view head, std::string_view rest) {
    std::optional<ParsedRequest> parsed = RequestParser::parseRequestHead(head);
    if (!parsed) {
        refuse("400 Bad Request", "Malformed request.");
        return;
    }
    if (parsed->originScheme != "http") {
        refuse("501 Not Implemented", "HTTPS proxying is not supported.");
        return;
    }
    if (!parsed->proxyToken || !controller_.isOriginAllowed(*parsed->proxyToken, parsed->originScheme,
                                                            parsed->originHost, parsed->originPort)) {
        refuse("403 Forbidden", "Origin not allowed.");
        return;
    }
    pendingToServer_ = std::move(parsed->rewrittenHeader);
    pendingToServer_.append(rest);
    connectUpstream(parsed->originHost, parsed->originPort);
}

void ProxyPipeline::connectUpstream(const std::string& host, std::uint16_t port) {
    if (port == 0) {
        refuse("502 Bad Gateway", "Invalid remote port.");
        return;
    }
    // The client's further bytes wait in its socket until the origin has the head.
    setInterest(client_, 0);
    if (std::optional<HostResolver::Address> address = HostResolver::numericAddress(host, port)) {
        addresses_ = {*address};
        connectToNextAddress(EHOSTUNREACH);
        return;
    }
    phase_ = Phase::resolving;
    std::weak_ptr<ProxyPipeline> weak = weak_from_this();
    EventLoop& loop = controller_.loop();
    controller_.resolver().resolve(host, port, [weak, &loop](HostResolver::Result result) {
        loop.post([weak, result = std::move(result)]() mutable {
            std::shared_ptr<ProxyPipeline> self = weak.lock();
            if (!self || self->phase_ != Phase::resolving) {
                return;
            }
            if (auto* error = std::get_if<std::string>(&result)) {
                self->originFailed(*error);
                return;
            }
            self->addresses_ = std::move(std::get<std::vector<HostResolver::Address>>(result));
            self->connectToNextAddress(EHOSTUNREACH);
        });
    });
}

// Tries the addresses of the origin in turn ("localhost" may name ::1 first
// while the origin listens on 127.0.0.1 only).
void ProxyPipeline::connectToNextAddress(int lastError) {
    while (nextAddress_ < addresses_.size()) {
        const HostResolver::Address& address = addresses_[nextAddress_++];
        if (server_.fd >= 0) {
            close(server_.fd);
            server_.fd = -1;
            server_.watched = false;
        }
        int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        server_.fd = fd;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
            phase_ = Phase::sendingHead;
            sendPendingHead();
            return;
        }
        if (errno == EINPROGRESS) {
            phase_ = Phase::connecting;
            setInterest(server_, EPOLLOUT);
            return;
        }
        lastError = errno;
    }
    originFailed(lastError);
}

void ProxyPipeline::finishConnecting() {
    if (int error = pendingSocketError(server_.fd); error != 0) {
        connectToNextAddress(error);
        return;
    }
    addresses_.clear();
    phase_ = Phase::sendingHead;
    sendPendingHead();
}

void ProxyPipeline::sendPendingHead() {
    while (pendingOffset_ < pendingToServer_.size()) {
        ssize_t sent = send(server_.fd, pendingToServer_.data() + pendingOffset_,
                            pendingToServer_.size() - pendingOffset_, MSG_NOSIGNAL);
        if (sent < 0) {
            if (wouldBlock(errno)) {
                setInterest(server_, EPOLLOUT);
                return;
            }
            originFailed(errno);
            return;
        }
        pendingOffset_ += std::size_t(sent);
    }
    pendingToServer_ = std::string();
    pendingOffset_ = 0;
    phase_ = Phase::relaying;
    updateInterest();
}

void ProxyPipeline::pump(Direction& direction, Endpoint& source, Endpoint& sink) {
    auto fail = [&](Side side, int error) {
        if (side == Side::server) {
            originFailed(error);
        } else {
            cancel();
        }
    };
    for (int round = 0; round < roundsPerEvent; ++round) {
        if (direction.inPipe > 0) {
            ssize_t moved = splice(direction.pipe.readEnd(), nullptr, sink.fd, nullptr, direction.inPipe,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (moved < 0) {
                if (!wouldBlock(errno)) {
                    fail(sink.side, errno);
                }
                return; // the sink is full: wait until it can take more
            }
            direction.inPipe -= std::size_t(moved);
            if (direction.inPipe > 0) {
                continue;
            }
        }
        if (direction.sourceEnded) {
            Direction& other = &direction == &up_ ? down_ : up_;
            if (!direction.sinkShut) {
                // When the other way is done too, closing both ends follows
                // at once and tells the sink by itself.
                if (!other.sinkShut) {
                    shutdown(sink.fd, SHUT_WR);
                }
                direction.sinkShut = true;
            }
            if (direction.pipe.isOpen()) {
                controller_.pipePool().giveBack(direction.pipe);
            }
            if (up_.sinkShut && down_.sinkShut) {
                cancel(); // both sides are done
            }
            return;
        }
        if (!direction.pipe.isOpen()) {
            if (int error = controller_.pipePool().take(direction.pipe); error != 0) {
                originFailed(error);
                return;
            }
        }
        ssize_t moved = splice(source.fd, nullptr, direction.pipe.writeEnd(), nullptr, direction.pipe.capacity(),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved == 0) {
            direction.sourceEnded = true;
            continue;
        }
        if (moved < 0) {
            if (wouldBlock(errno)) {
                controller_.pipePool().giveBack(direction.pipe);
            } else {
                fail(source.side, errno);
            }
            return;
        }
        direction.inPipe += std::size_t(moved);
        if (&direction == &down_) {
            bytesFromOrigin_ += std::uint64_t(moved);
        }
    }
}

void ProxyPipeline::updateInterest() {
    // Read from a side only while its direction's pipe is empty, write to a
    // side only while bytes wait for it: a slow side holds the other back.
    auto interest = [](const Direction& from, const Direction& to) {
        std::uint32_t events = 0;
        if (!from.sourceEnded && from.inPipe == 0) {
            events |= EPOLLIN;
        }
        if (to.inPipe > 0) {
            events |= EPOLLOUT;
        }
        return events;
    };
    // A side that has nothing more to send or receive is no longer watched:
    // its hang-up would otherwise be reported again and again.
    auto update = [this](Endpoint& endpoint, const Direction& from, const Direction& to, std::uint32_t events) {
        if (from.sourceEnded && to.sinkShut) {
            if (endpoint.watched) {
                controller_.loop().unwatch(endpoint.fd);
                endpoint.watched = false;
            }
            return;
        }
        setInterest(endpoint, events);
    };
    update(client_, up_, down_, interest(up_, down_));
    update(server_, down_, up_, interest(down_, up_));
}

void ProxyPipeline::setInterest(Endpoint& endpoint, std::uint32_t events) {
    if (endpoint.fd < 0) {
        return;
    }
    if (!endpoint.watched) {
        if (controller_.loop().watch(endpoint.fd, events, &endpoint) != 0) {
            cancel();
            return;
        }
        endpoint.watched = true;
    } else if (endpoint.interest != events) {
        controller_.loop().change(endpoint.fd, events, &endpoint);
    }
    endpoint.interest = events;
}

void ProxyPipeline::refuse(std::string_view status, std::string_view body) {
    if (!isAlive()) {
        return;
    }
    std::string response = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n";
    if (body.empty()) {
        response += "Content-Length: 0\r\n\r\n";
    } else {
        response += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body);
    }
    [[maybe_unused]] ssize_t sent = send(client_.fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The client learns that nothing more comes; what it still sends is read
    // and dropped, so that closing does not reset the connection before the
    // client has read the answer.
    shutdown(client_.fd, SHUT_WR);
    if (server_.fd >= 0) {
        close(server_.fd);
        server_.fd = -1;
        server_.watched = false;
    }
    up_ = Direction();
    down_ = Direction();
    headBuffer_ = std::string();
    pendingToServer_ = std::string();
    phase_ = Phase::refusing;
    setInterest(client_, EPOLLIN);
}

void ProxyPipeline::discardRefusedRequest() {
    std::vector<char>& buffer = controller_.readBuffer();
    ssize_t count = recv(client_.fd, buffer.data(), buffer.size(), 0);
    if (count < 0 && wouldBlock(errno)) {
        return;
    }
    if (count <= 0 || (discarded_ += std::size_t(count)) > maximumDiscarded) {
        cancel();
    }
}

void ProxyPipeline::originFailed(int error) { originFailed(std::string(std::strerror(error))); }

// Before the origin has sent anything the client gets an answer that says
// why; once part of a response has gone to the client, a "502" appended to
// it would corrupt it, so the connection just ends.
void ProxyPipeline::originFailed(const std::string& description) {
    if (bytesFromOrigin_ == 0) {
        refuse("502 Bad Gateway", description);
    } else {
        cancel();
    }
}

void ProxyPipeline::cancel() {
    if (!isAlive()) {
        return;
    }
    phase_ = Phase::closed;
    for (Endpoint* endpoint : {&client_, &server_}) {
        if (endpoint->fd >= 0) {
            close(endpoint->fd);
            endpoint->fd = -1;
            endpoint->watched = false;
        }
    }
    for (Direction* direction : {&up_, &down_}) {
        if (direction->pipe.isOpen() && direction->inPipe == 0) {
            controller_.pipePool().giveBack(direction->pipe);
        }
    }
    controller_.removeConnection(*this);
}

} // namespace wendar
