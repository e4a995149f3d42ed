#pragma once

#include "shared/sshprotocol/KestroSSHServerMessage.h"
#include "kestrossh/ChannelEndpoint.h"
#include "kestrossh/ChannelUser.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace wendar::kestrossh {

// The channel to the agent's unix socket on the server (direct-streamlocal),
// carrying kestroAgentData both ways in order. Bytes the application sends
// while the channel is still opening wait until it is open. Bytes from the
// agent are read only while the application's socket keeps up, so a stalled
// application holds the agent back through the SSH window.
//
// While the agent takes in what the application sent (the server opens the
// window again as it hands the bytes on), the application hears of it through
// an empty kestroAgentData now and then: an upload still on its way is no
// silence of the agent, although the application handed it over long ago.
// Only the server's window adjust counts: bytes that leave here only fill the
// window and the server's buffers, which take them whether or not the agent
// reads, so an agent that stopped reading soon hears nothing said for it.
class AgentChannel : public ChannelUser {
public:
    using Reply = std::function<void(KestroSSHServerMessage)>;
    using Backlog = std::function<size_t()>;

    AgentChannel(ssh_session session, uint32_t id, std::string path, Reply reply, Backlog appBacklog);
    ~AgentChannel() override;

    void sendFromApp(std::vector<uint8_t> bytes);
    // The application's bytes not yet taken by the channel.
    size_t bytesWaitingForAgent() const { return toAgentBytes_; }
    // Since when the agent has taken in nothing while the application's bytes
    // waited for it: the later of the server's last window adjust (or the
    // channel's opening) and the moment the bytes began to wait. An agent that
    // was idle before them has not been slow to take them.
    std::chrono::steady_clock::time_point nothingTakenInSince() const { return nothingTakenInSince_; }
    // Given up (a newer connect request takes over, or the agent takes in
    // nothing while the application's requests wait): the bytes still waiting
    // are dropped, a pending request is answered with a failure for reason,
    // and the channel is closed (once open, when still opening).
    void abandon(const std::string& reason);

    bool service() override;
    bool isFinished() const override { return state_ == State::finished; }
    bool hasOutput() const override {
        return state_ == State::open && !toAgent_.empty() && channel_.window() > 0;
    }
    size_t writeTurn(size_t share) override;
    void connectionClosed(const std::string& reason) override;

private:
    using Clock = std::chrono::steady_clock;
    enum class State { opening, open, finished };

    bool readFromAgent();
    // An empty kestroAgentData when the server opened the window again since
    // the last one.
    void reportBytesTaken();
    // What the server has let us send so far: grows only as it opens the window.
    uint64_t sendingGranted() const { return bytesSent_ + channel_.window(); }
    void finish();

    static constexpr size_t maxAppBacklog = 4 * 1024 * 1024;
    // At most one report of bytes taken this often.
    static constexpr std::chrono::milliseconds reportInterval{100};

    ssh_session session_;
    uint32_t id_;
    std::string path_;
    Reply reply_;
    Backlog appBacklog_;
    ChannelEndpoint channel_;
    State state_ = State::opening;
    bool abandoned_ = false;
    std::deque<std::vector<uint8_t>> toAgent_;
    size_t toAgentOffset_ = 0;
    size_t toAgentBytes_ = 0;
    uint64_t bytesSent_ = 0;
    // sendingGranted() as last seen, and as last reported.
    uint64_t grantedSeen_ = 0;
    uint64_t grantedReported_ = 0;
    Clock::time_point nothingTakenInSince_ = Clock::now();
    Clock::time_point lastReport_;
};

} // namespace wendar::kestrossh
