#include "kestrossh/ForwardedConnection.h"

#include "kestrossh/Log.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace wendar::kestrossh {

ForwardedConnection::ForwardedConnection(EventLoop& loop, ssh_session session, int fd, std::string host,
                                         int port, std::string originHost, int originPort)
    : loop_(loop), fd_(fd), channel_(session), host_(std::move(host)), port_(port),
      originHost_(std::move(originHost)), originPort_(originPort) {
    watchId_ = loop_.watch(fd_, POLLIN, [this](short revents) { handleLocalEvents(revents); });
    if (!channel_.valid()) {
        logLine("cannot create a channel for a forwarded connection");
        finish();
    }
}

ForwardedConnection::~ForwardedConnection() {
    finish();
}

void ForwardedConnection::connectionClosed(const std::string&) {
    finish();
}

bool ForwardedConnection::service() {
    if (state_ == State::opening) {
        int rc =
            ssh_channel_open_forward(channel_.get(), host_.c_str(), port_, originHost_.c_str(), originPort_);
        if (rc == SSH_AGAIN) {
            return false;
        }
        if (rc != SSH_OK) {
            logLine("could not open a forwarding channel to " + host_ + ":" + std::to_string(port_) + ": " +
                    ssh_get_error(ssh_channel_get_session(channel_.get())));
            finish();
            return true;
        }
        state_ = State::relaying;
        debugLine("forward channel open to " + host_ + ":" + std::to_string(port_));
    }
    if (state_ != State::relaying) {
        return false;
    }
    bool progress = relay();
    if (state_ == State::relaying) {
        updateInterest();
    }
    return progress;
}

bool ForwardedConnection::relay() {
    bool progress = false;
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
        progress = true;
        if (silenceTimer_ != 0) {
            // The server speaks: a client that has gone shows when it
            // refuses the bytes.
            loop_.cancelTimer(silenceTimer_);
            silenceTimer_ = 0;
        }
    }
    if (!toLocal_.empty()) {
        writeLocal();
    }
    if (channel_.endOfData() && toLocal_.empty() && !localWriteShut_ && !localBroken_) {
        ::shutdown(fd_, SHUT_WR);
        localWriteShut_ = true;
        debugLine("forward: server ended its stream; local write side shut");
        progress = true;
    }
    // Local client to server.
    while (!toRemote_.empty()) {
        long n = channel_.write(toRemote_.data(), toRemote_.size());
        if (n < 0) {
            finish();
            return true;
        }
        if (n == 0) {
            break;
        }
        toRemote_.consume(static_cast<size_t>(n));
        progress = true;
    }
    if (localReadEnded_ && toRemote_.empty() && !eofSent_ && !localBroken_) {
        ssh_channel_send_eof(channel_.get());
        eofSent_ = true;
        debugLine("forward: local client ended its stream; EOF sent");
        progress = true;
    }
    bool remoteGone = channel_.remoteClosed() && !channel_.dataMayBeWaiting() && toLocal_.empty();
    if (localBroken_ || (eofSent_ && localWriteShut_) || remoteGone) {
        finish();
        return true;
    }
    return progress;
}

void ForwardedConnection::handleLocalEvents(short revents) {
    if (state_ == State::finished) {
        return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        if (localReadEnded_ && (revents & (POLLHUP | POLLERR)) && !localWriteShut_) {
            localBroken_ = true; // reset, or closed for both ways before the server's end came
        }
        readLocal();
    }
    if (revents & POLLOUT) {
        writeLocal();
    }
    if (revents & POLLNVAL) {
        localBroken_ = true;
    }
    updateInterest();
}

void ForwardedConnection::readLocal() {
    while (!localReadEnded_ && !localBroken_ && !toRemote_.full()) {
        auto [into, room] = toRemote_.writable();
        ssize_t n = ::recv(fd_, into, room, 0);
        if (n > 0) {
            toRemote_.commit(static_cast<size_t>(n));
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
    if (state_ == State::finished) {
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
    } else if (events == 0) {
        // Nothing to read or write, but a reset must still be seen: ask for
        // an event that never comes, which keeps errors and hang-ups reported.
        events = POLLPRI;
    }
    loop_.setEvents(watchId_, events);
}

void ForwardedConnection::localSendingEnded() {
    if (toLocal_.empty() && silenceTimer_ == 0) {
        silenceTimer_ = loop_.addTimer(silenceAfterLocalEnd(), [this] {
            silenceTimer_ = 0;
            debugLine("forward: server silent after the local client ended its stream");
            finish();
        });
    }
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

void ForwardedConnection::finish() {
    if (state_ == State::finished) {
        return;
    }
    if (silenceTimer_ != 0) {
        loop_.cancelTimer(silenceTimer_);
        silenceTimer_ = 0;
    }
    debugLine("forward to " + host_ + ":" + std::to_string(port_) + " finished" +
              (localBroken_ ? " (local side broke)" : "") +
              (channel_.remoteClosed() ? " (channel closed by the server)" : ""));
    state_ = State::finished;
    channel_.release();
    loop_.unwatch(watchId_);
    ::close(fd_);
    fd_ = -1;
}

} // namespace wendar::kestrossh
