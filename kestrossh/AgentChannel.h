#pragma once

#include "shared/sshprotocol/KestroSSHServerMessage.h"
#include "kestrossh/ChannelEndpoint.h"
#include "kestrossh/ChannelUser.h"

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
class AgentChannel : public ChannelUser {
public:
    using Reply = std::function<void(KestroSSHServerMessage)>;
    using Backlog = std::function<size_t()>;

    AgentChannel(ssh_session session, uint32_t id, std::string path, Reply reply, Backlog appBacklog);
    ~AgentChannel() override;

    void sendFromApp(std::vector<uint8_t> bytes);
    // The application's bytes not yet taken by the channel.
    size_t bytesWaitingForAgent() const { return toAgentBytes_; }
    // A newer connect request takes over: a pending request is answered with a
    // failure, and the channel is closed (once open, when still opening).
    void abandon();

    bool service() override;
    bool isFinished() const override { return state_ == State::finished; }
    void connectionClosed(const std::string& reason) override;

private:
    enum class State { opening, open, finished };

    bool writeToAgent();
    bool readFromAgent();
    void finish();

    static constexpr size_t maxAppBacklog = 4 * 1024 * 1024;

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
};

} // namespace wendar::kestrossh
