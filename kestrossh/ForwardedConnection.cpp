#include "kestrossh/ForwardedConnection.h"

#include "kestrossh/Log.h"

#include <cerrno>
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
    }
    loop_.setEvents(watchId_, events);
}

void ForwardedConnection::finish() {
    if (state_ == State::finished) {
        return;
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
