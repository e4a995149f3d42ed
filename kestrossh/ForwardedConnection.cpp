#include "kestrossh/ForwardedConnection.h"

#include "kestrossh/Log.h"
#include "kestrossh/LoopbackClientCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace wendar::kestrossh {

ForwardedConnection::ForwardedConnection(EventLoop& loop, ssh_session session, int fd, std::string host,
                                         int port, std::string originHost, int originPort,
                                         std::unique_ptr<ForwardPlaces::Place> place, ComplaintLog& log)
    : loop_(loop), fd_(fd), channel_(session), host_(std::move(host)), port_(port),
      originHost_(std::move(originHost)), originPort_(originPort), place_(std::move(place)), log_(log) {
    watchId_ = loop_.watch(fd_, POLLIN, [this](short revents) { handleLocalEvents(revents); });
    if (!channel_.valid()) {
        log_.log("no channel for a forwarded connection",
                 "cannot create a channel for a forwarded connection");
        finish();
        return;
    }
    channel_.setOnStirred([this] { wake(); });
}

ForwardedConnection::~ForwardedConnection() {
    finish();
}

void ForwardedConnection::connectionClosed(const std::string&) {
    finish();
}

bool ForwardedConnection::service() {
    if (state_ == State::opening && !openSent_) {
        // A client that connected and closed at once (a program that
        // reconnects in a loop) is mostly gone by now: it costs no channel.
        if (fd_ >= 0) {
            readLocal();
            if (localBroken_ || clientLeftSilently()) {
                closeLocal();
            } else {
                updateInterest();
            }
        }
        if (fd_ < 0) {
            finish();
            return true;
        }
        openSent_ = true;
    }
    if (state_ == State::opening) {
        int rc =
            ssh_channel_open_forward(channel_.get(), host_.c_str(), port_, originHost_.c_str(), originPort_);
        if (rc == SSH_AGAIN) {
            return false;
        }
        if (fd_ < 0) {
            finish(); // the client left meanwhile: the channel, open or not, goes too
            return true;
        }
        if (rc != SSH_OK) {
            // As often as a local program connects while the server refuses: through the bound.
            log_.log("forwarding channel not opened",
                     "could not open a forwarding channel to " + shortened(host_) + ":" +
                         std::to_string(port_) + ": " +
                         ssh_get_error(ssh_channel_get_session(channel_.get())));
            finish();
            return true;
        }
        state_ = State::relaying;
        channel_.setDataSink([this](const void* data, size_t length) { return passOnDirectly(data, length); });
        debugLine("forward channel open to " + shortened(host_) + ":" + std::to_string(port_));
    }
    if (state_ != State::relaying) {
        return false;
    }
    bool ended = relay();
    if (state_ == State::relaying) {
        updateInterest();
    }
    return ended;
}

// True only when the connection ended: moving bytes leaves nothing that could
// move on before the next poll round (data that libssh takes in meanwhile
// shows in hasWaitingWork()), so the loop may sleep.
bool ForwardedConnection::relay() {
    // Server to local client.
    while (!toLocal_.full() && channel_.dataMayBeWaiting()) {
        auto [into, room] = toLocal_.writable();
        long n = channel_.read(into, room);
        if (n < 0) {
            finish();
            return true;
        }
        if (n == 0) {
            break;
        }
        toLocal_.commit(static_cast<size_t>(n));
        serverSpoke();
    }
    if (!toLocal_.empty()) {
        writeLocal();
    }
    if (channel_.endOfData() && toLocal_.empty() && !localWriteShut_ && !localBroken_) {
        ::shutdown(fd_, SHUT_WR);
        localWriteShut_ = true;
        debugLine("forward: server ended its stream; local write side shut");
    }
    // Local client to server: the bytes go in turns (writeTurn); the end
    // follows them.
    if (localReadEnded_ && toRemote_.empty() && !eofSent_ && !localBroken_) {
        ssh_channel_send_eof(channel_.get());
        eofSent_ = true;
        debugLine("forward: local client ended its stream; EOF sent");
    }
    bool remoteGone = channel_.remoteClosed() && !channel_.dataMayBeWaiting() && toLocal_.empty();
    if (localBroken_ || (eofSent_ && localWriteShut_) || remoteGone) {
        finish();
        return true;
    }
    return false;
}

size_t ForwardedConnection::writeTurn(size_t share) {
    if (state_ != State::relaying || toRemote_.empty()) {
        return 0;
    }
    long n = channel_.write(toRemote_.data(), std::min(share, toRemote_.size()));
    if (n < 0) {
        finish();
        return 0;
    }
    if (n > 0) {
        toRemote_.consume(static_cast<size_t>(n));
        updateInterest(); // room for more of the client's bytes
        if (toRemote_.empty()) {
            wake(); // an end of the client's stream may follow now
        }
    }
    return static_cast<size_t>(n);
}

void ForwardedConnection::serverSpoke() {
    if (silenceTimer_ != 0) {
        // The server speaks: a client that has gone shows when it refuses
        // the bytes.
        loop_.cancelTimer(silenceTimer_);
        silenceTimer_ = 0;
    }
}

// Called by libssh while it takes in the server's data: when nothing of ours
// waits to go out first, the bytes go to the client straight from libssh's
// buffer, without a copy into toLocal_ and a read call later. What the client
// does not take now stays in libssh's buffer for relay().
size_t ForwardedConnection::passOnDirectly(const void* data, size_t length) {
    if (state_ != State::relaying || !toLocal_.empty() || localBroken_ || localWriteShut_) {
        return 0;
    }
    ssize_t n;
    do {
        n = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        serverSpoke();
        return static_cast<size_t>(n);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        localBroken_ = true; // the client went away; relay() ends the connection
    }
    return 0;
}

void ForwardedConnection::handleLocalEvents(short revents) {
    if (state_ == State::finished || fd_ < 0) {
        return;
    }
    wake();
    if (revents & (POLLERR | POLLNVAL)) {
        localBroken_ = true; // a reset, or the socket failed: nothing more passes either way
    } else if ((revents & POLLHUP) && !localWriteShut_) {
        localBroken_ = true; // closed for both ways before the server's end came: a reset
    } else {
        if (revents & POLLHUP) {
            // Both ends closed in order after the server's end: what the
            // client sent before its end still goes to the server.
            localHungUp_ = true;
        }
        if (revents & (POLLIN | POLLHUP)) {
            readLocal();
        }
        if (revents & POLLOUT) {
            writeLocal();
        }
    }
    if (state_ == State::opening && (localBroken_ || clientLeftSilently())) {
        // A client that reset, or closed without a word, has gone for good:
        // its place is free at once, not only once the server answers the
        // open.
        closeLocal();
        return;
    }
    updateInterest();
}

void ForwardedConnection::readLocal() {
    while (!localReadEnded_ && !localBroken_ && !toRemote_.full()) {
        auto [into, room] = toRemote_.writable();
        ssize_t n = ::recv(fd_, into, room, 0);
        if (n > 0) {
            clientSpoke_ = true;
            toRemote_.commit(static_cast<size_t>(n));
            if (static_cast<size_t>(n) < room) {
                break; // the socket is empty now; asking again would only fail
            }
            continue;
        }
        if (n == 0) {
            localReadEnded_ = true;
            localSendingEnded();
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            localBroken_ = true;
        }
        break;
    }
}

void ForwardedConnection::writeLocal() {
    while (!toLocal_.empty() && !localBroken_) {
        ssize_t n = ::send(fd_, toLocal_.data(), toLocal_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            toLocal_.consume(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        localBroken_ = true; // the client went away: nobody is left to read
    }
}

void ForwardedConnection::updateInterest() {
    if (state_ == State::finished || fd_ < 0) {
        return;
    }
    short events = 0;
    if (!localReadEnded_ && !localBroken_ && !toRemote_.full()) {
        events |= POLLIN;
    }
    if (!toLocal_.empty() && !localBroken_) {
        events |= POLLOUT;
    }
    if (localBroken_) {
        events = 0; // wait for service() to end the connection
    } else if (events == 0 && !localHungUp_) {
        // Nothing to read or write, but a reset must still be seen: ask for
        // an event that never comes, which keeps errors and hang-ups reported.
        // (Once hung up, poll would report that at once for ever; the socket
        // then waits, paused, until there is room to read what it holds.)
        events = POLLPRI;
    }
    loop_.setEvents(watchId_, events);
}

// A client that ended without sending anything may wait for the server's
// first word (a half-close), or may have closed its socket altogether; only
// the kernel can tell, and only the latter has gone. Asked at its end, and
// once more a moment later while the channel still opens: a closing client's
// end can arrive before its kernel has let go of the socket.
bool ForwardedConnection::clientLeftSilently() {
    if (!localReadEnded_ || clientSpoke_ || clientAsked_ || fd_ < 0) {
        return false;
    }
    clientAsked_ = true;
    const auto holder = LoopbackClientCheck::holderOfClient(fd_);
    if (holder == LoopbackClientCheck::Holder::program && state_ == State::opening) {
        askAgainTimer_ = loop_.addTimer(std::chrono::milliseconds(100), [this] {
            askAgainTimer_ = 0;
            if (state_ == State::opening && fd_ >= 0 &&
                LoopbackClientCheck::holderOfClient(fd_) == LoopbackClientCheck::Holder::none) {
                closeLocal();
            }
        });
    }
    return holder == LoopbackClientCheck::Holder::none;
}

void ForwardedConnection::localSendingEnded() {
    if (toLocal_.empty() && silenceTimer_ == 0) {
        awaitServerWord();
    }
}

// The silence counts once the server has had all the client sent: while some
// of it still waits for the channel's window, a slow server is still reading
// the request, and ending the connection would cut it short. (While the
// channel still opens, the server has not taken the connection at all.)
void ForwardedConnection::awaitServerWord() {
    silenceTimer_ = loop_.addTimer(silenceAfterLocalEnd(), [this] {
        silenceTimer_ = 0;
        if (state_ == State::relaying && !toRemote_.empty()) {
            awaitServerWord();
            return;
        }
        debugLine("forward: server silent after the local client ended its stream");
        if (state_ == State::opening) {
            closeLocal(); // the channel goes once the server answers its open
        } else {
            finish();
        }
    });
}

std::chrono::milliseconds ForwardedConnection::silenceAfterLocalEnd() {
    static const std::chrono::milliseconds silence = [] {
        if (const char* text = std::getenv("KESTROSSH_FORWARD_SILENCE_MS")) {
            char* end = nullptr;
            long value = std::strtol(text, &end, 10);
            if (end != text && *end == '\0' && value > 0) {
                return std::chrono::milliseconds(value);
            }
        }
        return std::chrono::milliseconds(30'000);
    }();
    return silence;
}

void ForwardedConnection::closeLocal() {
    if (silenceTimer_ != 0) {
        loop_.cancelTimer(silenceTimer_);
        silenceTimer_ = 0;
    }
    if (askAgainTimer_ != 0) {
        loop_.cancelTimer(askAgainTimer_);
        askAgainTimer_ = 0;
    }
    if (fd_ < 0) {
        return;
    }
    loop_.unwatch(watchId_);
    ::close(fd_);
    fd_ = -1;
    toRemote_.consume(toRemote_.size()); // nobody is left to take an answer to it
    place_->giveUpDescriptor();
}

void ForwardedConnection::finish() {
    if (state_ == State::finished) {
        return;
    }
    debugLine("forward to " + shortened(host_) + ":" + std::to_string(port_) + " finished" +
              (localBroken_ ? " (local side broke)" : "") +
              (channel_.remoteClosed() ? " (channel closed by the server)" : ""));
    state_ = State::finished;
    closeLocal();
    channel_.release();
    place_->giveUpChannel();
}

} // namespace wendar::kestrossh
