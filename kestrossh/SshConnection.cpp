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
constexpr int maxReadsPerRound = 4;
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
        user->woken_ = nullptr;
        if (!user->isFinished()) {
            user->connectionClosed(reason);
        }
    }
    everyRound_.clear();
    woken_.clear();
    awaitingServer_.clear();
    withOutput_.clear();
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
    if (user->servicedWhenWoken()) {
        user->woken_ = &woken_;
        user->queued_.woken = true; // its first service opens its channel
        woken_.push_back(user);
    } else {
        everyRound_.push_back(user);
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
    // libssh reads the socket in small pieces; take a few at a time, not one
    // piece a round, and not all that has arrived either: the server answers
    // a pool of connections in one burst, and while its answers went to their
    // clients in one long round, the clients' next requests waited for the
    // round's end and the server sat idle. A round costs what is ready, so
    // short rounds keep both ends at work. Each call polls the socket once
    // more; a short read shows that it is empty, and another call would only
    // poll in vain (whatever arrives later wakes the loop).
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

bool SshConnection::serviceOne(const std::shared_ptr<ChannelUser>& user, bool serverSpoke) {
    if (user->isFinished()) {
        ++finishedSinceSweep_;
        return false;
    }
    if (!serverSpoke && user->waitsForTheServer()) {
        return false;
    }
    bool progress = user->service();
    if (user->isFinished()) {
        ++finishedSinceSweep_;
        return true;
    }
    if ((user->waitsForTheServer() || user->outputAwaitsWindow()) && !user->queued_.awaitingServer) {
        user->queued_.awaitingServer = true;
        awaitingServer_.push_back(user);
    }
    if (user->hasOutput() && !user->queued_.turns) {
        user->queued_.turns = true;
        withOutput_.push_back(user);
    }
    if (user->hasWaitingWork()) {
        // libssh holds data for it that it has room for now: once more in the
        // next round, without sleeping first.
        if (user->servicedWhenWoken()) {
            user->wake();
        }
        progress = true;
    }
    return progress;
}

bool SshConnection::serviceUsers() {
    // A user that waits for the server has nothing to do unless libssh took
    // in bytes since the users were last serviced (also inside a user's call
    // then, after that user's turn): each would poll the socket in vain, and
    // thousands of channels still opening made every round cost as much.
    const uint64_t received = socketCounter_.in_bytes;
    const bool serverSpoke = received != servicedFrom_;
    servicedFrom_ = received;
    bool progress = false;
    // Index loops: a user's service() may add users (never remove them).
    for (size_t i = 0; i < everyRound_.size(); ++i) {
        progress |= serviceOne(everyRound_[i], serverSpoke);
    }
    // A list is taken whole before its users are serviced: a service may
    // put a user on it again, for a later pass.
    const auto serviceTaken = [&](std::vector<std::shared_ptr<ChannelUser>>& list,
                                  bool ChannelUser::Queued::*queuedOn) {
        auto taken = std::move(list);
        list.clear();
        for (auto& user : taken) {
            user->queued_.*queuedOn = false;
        }
        for (auto& user : taken) {
            progress |= serviceOne(user, serverSpoke);
        }
    };
    if (serverSpoke) {
        serviceTaken(awaitingServer_, &ChannelUser::Queued::awaitingServer);
    }
    serviceTaken(woken_, &ChannelUser::Queued::woken);
    return progress;
}

WriteTurns::Outcome SshConnection::giveTurns(int fd) {
    WriteTurns::Outcome turns;
    if (withOutput_.empty()) {
        return turns;
    }
    {
        // The packets of the users' turns leave together. (Not those of
        // service(): a channel open can be large, and a flood of them must
        // wait in libssh, where each open waits for room before the next.)
        GatheredSends gathered(fd);
        turns = turns_.run(withOutput_);
    }
    std::erase_if(withOutput_, [this](const auto& user) {
        const bool stays = !user->isFinished() && user->hasOutput();
        user->queued_.turns = stays;
        // A turn that used up the channel's window: only the server's window
        // adjustment moves the rest on, and libssh calls nothing for one.
        if (!stays && !user->isFinished() && user->outputAwaitsWindow() && !user->queued_.awaitingServer) {
            user->queued_.awaitingServer = true;
            awaitingServer_.push_back(user);
        }
        return !stays;
    });
    return turns;
}

bool SshConnection::runRound() {
    if (closed_) {
        return false;
    }
    const int fd = ssh_get_fd(session_.get());
    GatheredSends::flush(fd); // what the last round's send left waiting goes first
    // What the local clients sent since the last round goes to the server
    // before the server's answers are passed on, so that the server works on
    // it meanwhile instead of waiting for a round of answers to end.
    bool progress = serviceUsers();
    WriteTurns::Outcome turns = giveTurns(fd);
    bool connected = pump();
    const uint64_t receivedBeforeUsers = socketCounter_.in_bytes;
    progress |= serviceUsers();
    const WriteTurns::Outcome laterTurns = giveTurns(fd);
    progress |= turns.progress || laterTurns.progress;
    // Also after a number of users finished: a flood of short connections
    // ends thousands within 64 rounds, and each holds its buffers until then.
    if (++roundsSinceSweep_ >= 64 || finishedSinceSweep_ >= 64) {
        roundsSinceSweep_ = 0;
        finishedSinceSweep_ = 0;
        std::erase_if(users_, [](const auto& user) { return user->isFinished(); });
        std::erase_if(everyRound_, [](const auto& user) { return user->isFinished(); });
    }
    // Also while the socket has no room: the users' turns go on once it has.
    bool writeWaits = connected && (outputWaiting() || laterTurns.waitsForRoom ||
                                    (turns.waitsForRoom && !withOutput_.empty()) ||
                                    GatheredSends::waiting(fd) > 0);
    // Packets that libssh took in inside a user's call or while flushing may
    // have changed the state of any user, also of one whose turn had passed.
    if (socketCounter_.in_bytes != receivedBeforeUsers) {
        acknowledgeReadsSince(receivedBeforeUsers);
        progress = true;
    }
    progress |= !woken_.empty();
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
