#include "kestrossh/SshConnection.h"

#include "kestrossh/GatheredSends.h"
#include "kestrossh/Log.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace wendar::kestrossh {

namespace {
constexpr int maxReadsPerRound = 64;
// libssh reads its socket at most this much at a time; a read that took less
// found the socket empty.
constexpr uint64_t libsshReadSize = 4096;
} // namespace

SshConnection::SshConnection(EventLoop& loop, SshSessionPtr session, Destination destination)
    : loop_(loop), session_(std::move(session)), destination_(std::move(destination)), turns_(session_.get()) {
    // libssh makes its socket blocking once connected, and whenever the
    // socket polls writable sends all of its pending output in one call: with
    // a server that reads nothing, the part the kernel no longer takes (past
    // the low-water mark) would hold that call, and the whole loop with it,
    // until the server reads again. Non-blocking, the call takes what fits
    // (libssh sends only once a poll found room) and libssh keeps the rest.
    const int fd = fd_ = ssh_get_fd(session_.get());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    event_.reset(ssh_event_new());
    if (event_) {
        ssh_event_add_session(event_.get(), session_.get());
    }
    ssh_set_counters(session_.get(), &socketCounter_, nullptr);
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
    ssh_set_counters(session_.get(), nullptr, nullptr);
    if (event_) {
        ssh_event_remove_session(event_.get(), session_.get());
        event_.reset();
    }
    ssh_disconnect(session_.get());
    // What waits to be sent, or the failure that stopped it, belongs to this
    // socket alone, also when libssh has closed it already: the next
    // connection's socket may get its number.
    GatheredSends::forget(fd_);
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

// Runs when the loop's poll reported the socket. libssh's own pending flags
// are no reason: it reports reading as pending whenever it waits for input,
// and output after every write (see outputWaiting()), and a call for them
// would only poll the socket again in vain.
bool SshConnection::pump() {
    if (sessionRevents_ == 0) {
        return true;
    }
    sessionRevents_ = 0;
    if (!event_) {
        return false;
    }
    // libssh reads the socket in small pieces; take what has arrived in one go
    // instead of one piece per loop round (bounded, so local sockets get their
    // turn). Each call polls the socket once more; a short read shows that it
    // is empty, and another call would only poll in vain (whatever arrives
    // later wakes the loop's own poll).
    const uint64_t receivedBefore = socketCounter_.in_bytes;
    for (int i = 0; i < maxReadsPerRound; ++i) {
        const uint64_t before = socketCounter_.in_bytes;
        int rc = ssh_event_dopoll(event_.get(), 0);
        if (rc == SSH_ERROR) {
            return ssh_is_connected(session_.get()) != 0;
        }
        if (rc != SSH_OK || socketCounter_.in_bytes - before < libsshReadSize) {
            break;
        }
    }
    acknowledgeReadsSince(receivedBefore);
    return true;
}

// Acknowledge at once instead of after the delayed-ACK timeout: servers send
// small packets (a channel's EOF right after its last data) with Nagle's
// algorithm on, and each would otherwise wait up to 40 ms for our ACK. The
// kernel drops quick-ACK mode on its own, so it is renewed after every read.
void SshConnection::acknowledgeReadsSince(uint64_t receivedBefore) {
    if (socketCounter_.in_bytes != receivedBefore) {
        int quickAck = 1;
        ::setsockopt(ssh_get_fd(session_.get()), IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
    }
}

// libssh marks output as pending after every write, also one that went out
// whole, until a poll has seen the socket writable again. Asking it to flush
// without waiting costs nothing when its buffer is empty, and otherwise
// polls and writes once; only output that is still waiting then needs the
// loop to wait for the socket to become writable. (The poll may take in
// packets too.)
bool SshConnection::outputWaiting() {
    if (!(ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING)) {
        return false;
    }
    return ssh_blocking_flush(session_.get(), 0) == SSH_AGAIN;
}

bool SshConnection::runRound() {
    if (closed_) {
        return false;
    }
    const int fd = ssh_get_fd(session_.get());
    GatheredSends::flush(fd); // what the last round's send left waiting goes first
    bool connected = pump();
    bool progress = false;
    const uint64_t receivedBeforeUsers = socketCounter_.in_bytes;
    // A user that waits for the server has nothing to do unless libssh took
    // in bytes since the users were last serviced (also inside a user's call
    // then, after that user's turn): each would poll the socket in vain, and
    // thousands of channels still opening made every round cost as much.
    const bool serverSpoke = receivedBeforeUsers != servicedFrom_;
    servicedFrom_ = receivedBeforeUsers;
    // Index loop: a user's service() may add users (never remove them).
    for (size_t i = 0; i < users_.size(); ++i) {
        if (!users_[i]->isFinished() && (serverSpoke || !users_[i]->waitsForTheServer())) {
            progress |= users_[i]->service();
        }
    }
    WriteTurns::Outcome turns;
    {
        // The packets of the users' turns leave together. (Not those of
        // service(): a channel open can be large, and a flood of them must
        // wait in libssh, where each open waits for room before the next.)
        GatheredSends gathered(fd);
        turns = turns_.run(users_);
    }
    progress |= turns.progress;
    std::erase_if(users_, [](const auto& user) { return user->isFinished(); });
    // Also while the socket has no room: the users' turns go on once it has.
    bool writeWaits =
        connected && (outputWaiting() || turns.waitsForRoom || GatheredSends::waiting(fd) > 0);
    // Packets that libssh took in inside a user's call or while flushing may
    // have changed the state of any user, also of one whose turn had passed.
    if (socketCounter_.in_bytes != receivedBeforeUsers) {
        acknowledgeReadsSince(receivedBeforeUsers);
        progress = true;
    }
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
    loop_.setEvents(watchId_, static_cast<short>(POLLIN | (writeWaits ? POLLOUT : 0)));
    return progress;
}

} // namespace wendar::kestrossh
