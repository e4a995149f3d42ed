#pragma once

#include <cstddef>
#include <string>

namespace wendar::kestrossh {

// Something that works through channels of the SSH connection: a forwarded
// connection, a remote command, the agent channel. The connection services
// every user after each loop round, on the loop's thread.
class ChannelUser {
public:
    virtual ~ChannelUser() = default;
    // Moves data and state on as far as possible without blocking; true when
    // something changed (the loop then runs another round at once).
    virtual bool service() = 0;
    virtual bool isFinished() const = 0;
    // True while bytes for its channel wait that the channel's window takes:
    // they go out in turns shared with the other users (see WriteTurns).
    virtual bool hasOutput() const { return false; }
    // Its turn: hands its channel at most share bytes of that output and
    // returns how many it handed. After a channel error the user has finished.
    virtual size_t writeTurn(size_t /*share*/) { return 0; }
    // True when libssh has data for this user that it has room to take now.
    // libssh can take in a channel's data inside another user's call, after
    // this user's turn in the round; the loop must not sleep on it then.
    virtual bool hasWaitingWork() const { return false; }
    // True while only the server's packets can move it on (a channel whose
    // open the server has not answered): it is serviced only in rounds in
    // which libssh took in any, since asking libssh polls the socket.
    virtual bool waitsForTheServer() const { return false; }
    // The SSH connection is going away: send any reply still owed (with
    // reason) and release channels and descriptors. Called at most once, and
    // never after isFinished() became true.
    virtual void connectionClosed(const std::string& reason) = 0;
};

} // namespace wendar::kestrossh
