#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace wendar::kestrossh {

// Something that works through channels of the SSH connection: a forwarded
// connection, a remote command, the agent channel. The connection services
// its users after each loop round, on the loop's thread: every user in every
// round, but those that are servicedWhenWoken() only in rounds after
// something woke them, so that a thousand idle connections cost a round
// nothing. Such a user wakes itself (wake()) whenever it may have work: an
// event of its descriptor, a packet for its channel, a turn that emptied its
// output. Users are made with make_shared.
class ChannelUser : public std::enable_shared_from_this<ChannelUser> {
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
    // True while output waits that the channel's window does not take: the
    // server's packets widen it (the users waiting so are serviced in the
    // rounds in which libssh took in any).
    virtual bool outputAwaitsWindow() const { return false; }
    virtual bool servicedWhenWoken() const { return false; }
    // The SSH connection is going away: send any reply still owed (with
    // reason) and release channels and descriptors. Called at most once, and
    // never after isFinished() became true.
    virtual void connectionClosed(const std::string& reason) = 0;

protected:
    // Asks for a service in the next pass; cheap, and safe inside libssh's
    // callbacks.
    void wake() {
        if (woken_ != nullptr && !queued_.woken) {
            queued_.woken = true;
            woken_->push_back(shared_from_this());
        }
    }

private:
    friend class SshConnection;
    // The connection's list of woken users; none before the user is added
    // and after the connection closed.
    std::vector<std::shared_ptr<ChannelUser>>* woken_ = nullptr;
    // Which of the connection's lists hold the user.
    struct Queued {
        bool woken = false;
        bool awaitingServer = false;
        bool turns = false;
    } queued_;
};

} // namespace wendar::kestrossh
