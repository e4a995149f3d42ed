#pragma once

#include "kestrossh/ChannelEndpoint.h"
#include "kestrossh/ChannelUser.h"
#include "kestrossh/ComplaintLog.h"
#include "shared/sshprotocol/KestroSSHServerMessage.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendar::kestrossh {

// The channel to the agent's unix socket on the server (direct-streamlocal),
// carrying kestroAgentData both ways in order. Bytes the application sends
// while the channel is still opening wait until it is open. Bytes from the
// agent are read only while the application's socket keeps up, so a stalled
// application holds the agent back through the SSH window.
//
// While the agent takes in what the application sent, the application hears
// of it through an empty kestroAgentData now and then: an upload still on its
// way is no silence of the agent, although the application handed it over
// long ago. Two things tell of it:
// - the server opened the window again: it has handed more bytes on to the
//   agent;
// - more of the agent's bytes reached the server (its TCP acknowledged them)
//   with others of ours behind them (sent, or waiting here for the window or
//   a turn), while what reached it and is not yet answered by a window
//   adjust is less than a server with a reading agent leaves unanswered. At a
//   small share of a slow link the server's adjusts come too seldom for the
//   application's wait, so this tells in between. Bytes that reached the
//   server with none of ours behind them tell only that the link moves: the
//   server takes a small write whole into its socket to a stopped agent too,
//   so a command now and then must not keep a stopped agent looking alive.
//   Once everything sent has reached the server, only a window adjust or the
//   agent's own answer tells.
// This assumes of the server what OpenSSH's sshd does: it opens the window
// again, for what it handed on, as soon as more than three of its packets
// (3 x 32 KiB) that it took in are unanswered and it could hand some on, and
// it reads its socket as the bytes come. Bytes that only fill the window and
// the server's buffers say nothing then: once the agent stops reading, the
// server answers only what its socket to the agent still takes, and the
// reports end after serverStep more bytes reached it. The agent's socket is no
// part of the bound: what the server wrote into it counts as handed on.
// Without TCP (a ProxyCommand's pipe) the bytes count as reached once sent.
class AgentChannel : public ChannelUser {
public:
    using Reply = std::function<void(KestroSSHServerMessage)>;
    using Backlog = std::function<size_t()>;

    // Its lines go through log, which must outlive it.
    AgentChannel(ssh_session session, uint32_t id, std::string path, Reply reply, Backlog appBacklog,
                 ComplaintLog& log);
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

    // Where the connection's socket stands after a write of ours: its last
    // byte's place in the stream; and whether more of the application's bytes
    // still waited to be sent behind it.
    struct SentMark {
        uint64_t streamEnd;
        uint64_t bytesSent;
        bool moreWaiting;
    };

    bool readFromAgent();
    // An empty kestroAgentData when the server opened the window again since
    // the last one, or more bytes reached the server, with more of ours behind
    // them, within serverStep.
    void reportBytesTaken();
    // What the server has let us send so far: grows only as it opens the window.
    uint64_t sendingGranted() const { return bytesSent_ + channel_.window(); }
    // The bytes of the channel the server has answered with window adjusts.
    uint64_t bytesAnswered() const { return grantedSeen_ - grantedAtOpen_; }
    // Notes where the bytes sent so far end in the connection's stream.
    void markBytesSent();
    // Moves bytesReachedServer_ on to the marks that the server acknowledged,
    // and reachedWithMoreBehind_ to those that had more of ours behind them.
    void noteBytesReached();
    // The kernel's count of the connection's bytes: written into the socket
    // (acknowledged or not), or acknowledged by the server. None without TCP.
    std::optional<uint64_t> streamWritten() const;
    std::optional<uint64_t> streamAcknowledged() const;
    void finish();

    static constexpr size_t maxAppBacklog = 4 * 1024 * 1024;
    // At most one report of bytes taken this often.
    static constexpr std::chrono::milliseconds reportInterval{100};
    // What a server with a reading agent leaves unanswered at most: three of
    // its packets, and one more that it took in before it looked again.
    static constexpr uint64_t serverStep = 4 * 32 * 1024;
    // Marks beyond this many are merged into the last (which then tells of
    // the bytes a little late): a chatty application with tiny writes.
    static constexpr size_t maxSentMarks = 256;

    ssh_session session_;
    uint32_t id_;
    std::string path_;
    Reply reply_;
    Backlog appBacklog_;
    ComplaintLog& log_;
    ChannelEndpoint channel_;
    State state_ = State::opening;
    bool abandoned_ = false;
    std::deque<std::vector<uint8_t>> toAgent_;
    size_t toAgentOffset_ = 0;
    size_t toAgentBytes_ = 0;
    uint64_t bytesSent_ = 0;
    // sendingGranted() when the channel opened, as last seen, and as last reported.
    uint64_t grantedAtOpen_ = 0;
    uint64_t grantedSeen_ = 0;
    uint64_t grantedReported_ = 0;
    // The bytes sent that the server's TCP has acknowledged; of them, those
    // that reached it while more of ours were on their way behind them; and
    // those as last reported.
    uint64_t bytesReachedServer_ = 0;
    uint64_t reachedWithMoreBehind_ = 0;
    uint64_t reachedReported_ = 0;
    // Writes whose bytes the server has not acknowledged yet, oldest first.
    std::deque<SentMark> sentMarks_;
    Clock::time_point nothingTakenInSince_ = Clock::now();
    Clock::time_point lastReport_;
};

} // namespace wendar::kestrossh
