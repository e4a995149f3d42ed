#include "kestrossh/SshConnection.h"

#include "kestrossh/Log.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace wendar::kestrossh {

namespace {
constexpr int maxReadsPerRound = 64;
} // namespace

SshConnection::SshConnection(EventLoop& loop, SshSessionPtr session, Destination destination)
    : loop_(loop), session_(std::move(session)), destination_(std::move(destination)) {
    event_.reset(ssh_event_new());
    if (event_) {
        ssh_event_add_session(event_.get(), session_.get());
    }
    watchId_ = loop_.watch(ssh_get_fd(session_.get()), POLLIN,
                           [this](short revents) { sessionRevents_ |= revents; });
}

SshConnection::~SshConnection() {
    close("Disconnected");
}

void SshConnection::close(const std::string& reason) {
    if (closed_) {
        return;
    }
    closed_ = true;
    auto users = std::move(users_);
    users_.clear();
    for (auto& user : users) {
        if (!user->isFinished()) {
            user->connectionClosed(reason);
        }
    }
    users.clear(); // channels are freed before the session goes
    loop_.unwatch(watchId_);
    if (event_) {
        ssh_event_remove_session(event_.get(), session_.get());
        event_.reset();
    }
    ssh_disconnect(session_.get());
    session_.reset();
    logLine("closed the connection to " + destination_.text());
}

void SshConnection::add(std::shared_ptr<ChannelUser> user) {
    if (closed_) {
        user->connectionClosed(lostReason_.empty() ? "Disconnected" : lostReason_);
        return;
    }
    users_.push_back(std::move(user));
}

bool SshConnection::pump() {
    bool pending = ssh_get_poll_flags(session_.get()) & (SSH_WRITE_PENDING | SSH_READ_PENDING);
    if (sessionRevents_ == 0 && !pending) {
        return true;
    }
    sessionRevents_ = 0;
    if (!event_) {
        return false;
    }
    // libssh reads the socket in small pieces; take what has arrived in one go
    // instead of one piece per loop round (bounded, so local sockets get their
    // turn).
    for (int i = 0; i < maxReadsPerRound; ++i) {
        int rc = ssh_event_dopoll(event_.get(), 0);
        if (rc == SSH_ERROR) {
            return ssh_is_connected(session_.get()) != 0;
        }
        if (rc != SSH_OK) {
            break;
        }
    }
    // Acknowledge at once instead of after the delayed-ACK timeout: servers
    // send small packets (a channel's EOF right after its last data) with
    // Nagle's algorithm on, and each would otherwise wait up to 40 ms for our
    // ACK. The kernel drops quick-ACK mode on its own, so it is renewed here.
    int quickAck = 1;
    ::setsockopt(ssh_get_fd(session_.get()), IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
    return true;
}

bool SshConnection::runRound() {
    if (closed_) {
        return false;
    }
    bool connected = pump();
    bool progress = false;
    // Index loop: a user's service() may add users (never remove them).
    for (size_t i = 0; i < users_.size(); ++i) {
        if (!users_[i]->isFinished()) {
            progress |= users_[i]->service();
        }
    }
    std::erase_if(users_, [](const auto& user) { return user->isFinished(); });
    for (const auto& user : users_) {
        progress |= user->hasWaitingWork();
    }
    if (!connected || !ssh_is_connected(session_.get())) {
        const char* error = ssh_get_error(session_.get());
        lostReason_ =
            std::string("The SSH connection was lost") + (error && *error ? ": " + std::string(error) : "");
        alive_ = false;
        logLine(lostReason_);
        close(lostReason_);
        return true;
    }
    updateWatch();
    return progress;
}

void SshConnection::updateWatch() {
    bool wantsWrite = ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING;
    loop_.setEvents(watchId_, static_cast<short>(POLLIN | (wantsWrite ? POLLOUT : 0)));
}

} // namespace wendar::kestrossh
