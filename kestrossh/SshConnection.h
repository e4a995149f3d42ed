#pragma once

#include "kestrossh/ChannelUser.h"
#include "kestrossh/EventLoop.h"
#include "kestrossh/LoginRequest.h"
#include "kestrossh/SshHandles.h"
#include "kestrossh/WriteTurns.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wendar::kestrossh {

// The logged-in SSH connection and every channel user on it. After each loop
// round runRound() lets libssh read and write the connection's socket (the
// poll interest follows libssh's pending output), services the users and
// gives those with output their turns on the socket.
class SshConnection {
public:
    SshConnection(EventLoop& loop, SshSessionPtr session, Destination destination);
    // Closes every user with "Disconnected" and the connection itself.
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    ssh_session session() const { return session_.get(); }
    // The bytes libssh has read from the connection so far (also through a
    // ProxyCommand's pipe, where the kernel counts none for it).
    uint64_t bytesReceived() const { return socketCounter_.in_bytes; }
    const Destination& destination() const { return destination_; }

    void add(std::shared_ptr<ChannelUser> user);
    // True when something changed.
    bool runRound();

    // False once the server or the network ended the connection.
    bool isAlive() const { return alive_; }
    const std::string& lostReason() const { return lostReason_; }

    // Tells every user, then disconnects. Safe to call more than once.
    void close(const std::string& reason);

private:
    bool pump();
    void acknowledgeReadsSince(uint64_t receivedBefore);
    bool outputWaiting();
    // Services the users that may have work: those serviced in every round,
    // the woken ones, and, when libssh took in bytes since the last pass,
    // those that wait for the server. True when something changed.
    bool serviceUsers();
    bool serviceOne(const std::shared_ptr<ChannelUser>& user, bool serverSpoke);
    // Gives the users with output their turns; their packets leave together.
    WriteTurns::Outcome giveTurns(int fd);

    EventLoop& loop_;
    SshSessionPtr session_;
    SshEventPtr event_;
    Destination destination_;
    std::vector<std::shared_ptr<ChannelUser>> users_;
    // Users serviced in every round (a command, the agent).
    std::vector<std::shared_ptr<ChannelUser>> everyRound_;
    // Users that woke since their last service (see ChannelUser).
    std::vector<std::shared_ptr<ChannelUser>> woken_;
    // Users that only the server's packets move on.
    std::vector<std::shared_ptr<ChannelUser>> awaitingServer_;
    // Users that had output when last serviced, in the order of their turns.
    std::vector<std::shared_ptr<ChannelUser>> withOutput_;
    // Rounds since finished users were last dropped from users_.
    unsigned roundsSinceSweep_ = 0;
    // Users seen finished since then (some more than once).
    size_t finishedSinceSweep_ = 0;
    WriteTurns turns_;
    EventLoop::WatchId watchId_ = 0;
    // The socket as connected: libssh closes it when the connection fails,
    // and reports no descriptor after that.
    int fd_ = -1;
    short sessionRevents_ = 0;
    // Bytes libssh has read from the socket (in_bytes).
    ssh_counter_struct socketCounter_{};
    // in_bytes when the users were last serviced.
    uint64_t servicedFrom_ = UINT64_MAX;
    bool alive_ = true;
    bool closed_ = false;
    std::string lostReason_;
};

} // namespace wendar::kestrossh
