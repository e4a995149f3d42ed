#pragma once

#include "kestrossh/ChannelEndpoint.h"
#include "kestrossh/ChannelUser.h"
#include "kestrossh/ComplaintLog.h"
#include "shared/sshprotocol/KestroSSHServerMessage.h"

#include <algorithm>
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
// long ago. Frames that the application hands over one after another (a
// status for every backend, then the version; a package and the question
// behind it) are one question; the oldest unanswered one holds the first byte
// that the server has neither answered with a window adjust nor had reach it
// before the agent last sent something. Three things tell:
// - the server opened the window again: it has handed more bytes on to the
//   agent;
// - that first unanswered byte is still on its way (sent and not yet
//   acknowledged by the server's TCP, or waiting here with the window open)
//   while the connection's acknowledgements advance: the delay is the link's,
//   however deep its queue. So are the next bytes of its question that were
//   written with more of it behind them, within serverStep: behind a loss the
//   acknowledgement stands still while they arrive. A link that moves
//   nothing tells nothing;
// - more bytes of the oldest unanswered question reached the server with
//   more of it behind them, while what reached it and is not yet answered by
//   a window adjust is less than a server with a reading agent leaves
//   unanswered. At a small share of a slow link the server's adjusts come too
//   seldom for the application's wait, so this tells in between. The more
//   behind must have been handed over already when those bytes were written
//   (it waited here for the window or a turn, as a package's parts do): a
//   frame written alone is taken whole by the server's socket to a stopped
//   agent too, whatever the application hands over after it.
// Once the whole question reached the server, its answer may still wait
// there: a server sends a small write only once what it sent before was
// acknowledged (Nagle's rule), and our acknowledgements wait behind our own
// bytes in the link's queue, or are lost there. So while the link moves,
// reports go on until the bytes we sent after the server's bytes came (the
// first to carry our acknowledgement of them) have reached it, and the link's
// own round trip after that: for what the server sent before the question
// arrived and shortly after, when a live agent has written its answer. A
// server may also have the answer in its socket behind what it wrote before
// (a download's bytes), which no acknowledgement of ours tells of; it sends
// in turn what it wrote: while it streams, KestroSSH asks it something on the
// channel that it must answer (a request it refuses there), and reports go
// on, while the server's bytes come, until the reply came, and while it
// streams up to serverOutputAhead more after it: an answer the server read
// before the request but had no room to send yet comes within that. A
// stopped agent is found that much later. This holds once for each question,
// and once more when the agent sent something that reached us while a later
// question had reached the server too: it may answer only the earlier one,
// and the later one's answer may wait behind it.
// Bytes that reached the server tell nothing else: the server takes a small
// write whole into its socket to a stopped agent too, so neither a command
// now and then, nor a later question, nor the next frames of one (written
// while the server delays its acknowledgement of the first), nor a stream of
// small frames that never pauses long enough to end its question, keep a
// stopped agent looking alive.
// The link moves while the server's TCP reports segments delivered, selective
// acknowledgements included: behind a full queue in loss recovery the
// cumulative acknowledgement may stand still for seconds while the link
// carries the bytes behind the lost one. While an answer may be on its way
// back, the server's bytes coming move it too.
// This assumes of the server what OpenSSH's sshd does: it opens the window
// again, for what it handed on, as soon as more than three of its packets
// (3 x 32 KiB) that it took in are unanswered and it could hand some on, and
// it reads its socket as the bytes come. Bytes that only fill the window and
// the server's buffers say nothing then: once the agent stops reading, the
// server answers only what its socket to the agent still takes, and the
// reports end after serverStep more bytes reached it. The agent's socket is no
// part of the bound: what the server wrote into it counts as handed on.
// Without TCP (a ProxyCommand's pipe) the kernel tells nothing of the link:
// the pipe takes the bytes at once, while the jump process's socket beyond it
// may hold seconds of other channels' bytes ahead of them. A request that the
// server must answer, sent behind the application's bytes, tells that they
// reached it (the server handles a channel's messages in order): while its
// reply is awaited for the oldest unanswered question, the link moves as the
// server's bytes come, and a link that brings nothing tells nothing. Once the
// question reached the server, a live agent's answer comes within the
// application's wait. Behind a server that leaves the request unanswered the
// bytes count as reached once sent.
class AgentChannel : public ChannelUser {
public:
    using Reply = std::function<void(KestroSSHServerMessage)>;
    using Backlog = std::function<size_t()>;
    using Received = std::function<uint64_t()>;

    // Its lines go through log, which must outlive it. bytesReceived counts
    // the bytes read from the connection so far.
    AgentChannel(ssh_session session, uint32_t id, std::string path, Reply reply, Backlog appBacklog,
                 Received bytesReceived, ComplaintLog& log);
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
    // The oldest unanswered question, or its answer, is on its way: the loop
    // must look at the connection's acknowledgements now and then, also while
    // nothing else wakes it.
    bool waitsOnTheLink() const { return waitsOnTheLink_; }

private:
    using Clock = std::chrono::steady_clock;
    enum class State { opening, open, finished };

    // Where the connection's socket stands after a write of ours: its last
    // byte's place in the stream.
    struct SentMark {
        uint64_t streamEnd;
        uint64_t bytesSent;
        // More of the same question had been handed over and waited here.
        bool moreBehind;
    };
    // The kernel's counts for the connection: its bytes acknowledged by the
    // server, and how far the link has moved (segments delivered, selective
    // acknowledgements included, where the kernel tells them).
    struct LinkProgress {
        uint64_t acknowledged;
        uint64_t moved;
        // Where the bytes written into the socket end, and those of them sent
        // so far (retransmissions aside): the next bytes sent carry our
        // acknowledgement of all that came till now.
        uint64_t written;
        uint64_t transmitted;
        // The bytes received from the server, and the segments that carried
        // them; the shortest round trip seen (the link's own, without what
        // waits in its queues).
        uint64_t received = 0;
        uint32_t segmentsReceived = 0;
        Clock::duration quietRoundTrip{};
    };

    bool readFromAgent();
    // An empty kestroAgentData when the server opened the window again since
    // the last one, the oldest unanswered byte is on its way over a link that
    // moves, or more bytes of its question reached the server, with more of
    // it behind them, within serverStep.
    void reportBytesTaken();
    // The application's bytes handed to this channel so far, sent or waiting.
    uint64_t bytesGiven() const { return bytesSent_ + toAgentBytes_; }
    // The first byte of the application's that is not yet answered: by a
    // window adjust, or by the agent's sending once it had reached the server.
    uint64_t oldestUnanswered() const { return std::max(bytesAnswered(), answeredByAgent_); }
    // Where the question that holds the byte at position ends (so far).
    uint64_t endOfQuestionHolding(uint64_t position) const;
    // Whether the byte at oldestUnanswered() is on its way (sent and not yet
    // acknowledged, or waiting here with the window open), or bytes of its
    // question within serverStep that were written with more behind them.
    bool oldestQuestionOnItsWay() const;
    // What the server has let us send so far: grows only as it opens the window.
    uint64_t sendingGranted() const { return bytesSent_ + channel_.window(); }
    // The bytes of the channel the server has answered with window adjusts.
    uint64_t bytesAnswered() const { return grantedSeen_ - grantedAtOpen_; }
    // Notes where the bytes sent so far end in the connection's stream.
    void markBytesSent();
    // Once the question holding the oldest unanswered byte has wholly reached
    // the server, its answer may wait there for our acknowledgements.
    void noteQuestionAtTheServer(uint64_t unanswered, Clock::time_point now);
    // An answer written at the server about now may wait there until our
    // acknowledgement of what the server sent before it reached it.
    void awaitAnswer(Clock::time_point now);
    // Whether the server sends a stream of full segments (a download's, not
    // now and then a window adjust or an answer): its output may then hold an
    // answer behind them.
    bool serverStreams(Clock::time_point now) const;
    // The server's reply to a request sent with awaitAnswer: once it came,
    // the answer may follow within serverOutputAhead.
    void askForReply(Clock::time_point now);
    void lookForReply(Clock::time_point now);
    void noteReply(Clock::time_point now);
    // Without TCP: a request behind the bytes sent so far, whose reply tells
    // that they reached the server; and how far they reached by the replies.
    void askWhetherReached(Clock::time_point now);
    uint64_t reachedThroughPipe() const {
        return serverLeavesRequestsUnanswered_ ? bytesSent_ : reachedByReply_;
    }
    // Follows the server's bytes received and where our acknowledgement of
    // them stands.
    void noteServerBytes(const LinkProgress& progress, Clock::time_point now);
    // Whether the server has the acknowledgement carried by the bytes sent
    // from carrier on.
    static bool reachedTheServer(uint64_t carrier, const LinkProgress& progress);
    // Moves bytesReachedServer_ on to the marks that the server acknowledged
    // (as far as acknowledged says), and reachedWithMoreBehind_ with it when
    // more of the oldest unanswered question was behind them when written and
    // still is.
    void noteBytesReached(std::optional<uint64_t> acknowledged);
    void noteReachedWithMoreBehind(uint64_t reached);
    // The kernel's count of the connection's bytes written into the socket
    // (acknowledged or not), and its progress. None without TCP.
    std::optional<uint64_t> streamWritten() const;
    std::optional<LinkProgress> linkProgress() const;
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
    // Frames handed over within this of the one before belong to its question.
    static constexpr std::chrono::milliseconds questionGap{200};
    // Questions beyond this many unanswered ones are merged into the last.
    static constexpr size_t maxQuestions = 256;
    // At most one report this often while a question is on its way.
    static constexpr std::chrono::seconds onItsWayReportInterval{1};
    // A live agent's answer is written at the server within this of its
    // question's arrival: what the server sent till then may hold it.
    static constexpr std::chrono::milliseconds answerWrittenWithin{200};
    // What the server held leaves it within this of our acknowledgement's
    // arrival (its own delayed acknowledgement and turn), besides the link's
    // round trip.
    static constexpr std::chrono::milliseconds answerLeavesWithin{100};
    // What a server sends at most between its reply and an answer that it
    // read before but packs only once its output has room (OpenSSH's sshd
    // packs channel data while less than 128 KiB wait in its output, a packet
    // of each channel in turn, the agent's among them).
    static constexpr uint64_t serverOutputAhead = 128 * 1024;
    // A server that sends this much in a second, in segments of this much on
    // the average, streams.
    static constexpr uint64_t streamingBytesPerSecond = 4 * 1024;
    static constexpr uint64_t fullSegment = 1024;
    // A reply not come by then never comes.
    static constexpr std::chrono::minutes replyAwaitedAtMost{2};

    ssh_session session_;
    uint32_t id_;
    std::string path_;
    Reply reply_;
    Backlog appBacklog_;
    Received bytesReceived_;
    ComplaintLog& log_;
    ChannelEndpoint channel_;
    // A ProxyCommand's pipe: the kernel tells nothing of the link's progress.
    bool linkHidden_ = false;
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
    // that reached it with more of the oldest unanswered question behind
    // them; and those as last reported.
    uint64_t bytesReachedServer_ = 0;
    uint64_t reachedWithMoreBehind_ = 0;
    uint64_t reachedReported_ = 0;
    // Writes whose bytes the server has not acknowledged yet, oldest first.
    std::deque<SentMark> sentMarks_;
    // bytesReachedServer_ when the agent last sent something.
    uint64_t answeredByAgent_ = 0;
    // Where the application's questions begin (in bytesGiven()), from the one
    // that holds oldestUnanswered() on; and when it last handed bytes over.
    std::deque<uint64_t> questionStarts_;
    Clock::time_point lastFromApp_;
    // How far the link had moved (see reportBytesTaken) when the oldest
    // unanswered byte was last seen not on its way, or at the last report.
    std::optional<uint64_t> movedBefore_;
    uint64_t receivedBefore_ = 0;
    bool waitsOnTheLink_ = false;
    // The server's bytes received so far, and where the bytes that carry our
    // acknowledgement of them begin, while it may not have reached it yet.
    uint64_t receivedSeen_ = 0;
    std::optional<uint64_t> ackCarrier_;
    // When the server's bytes last came, and the link's own round trip.
    Clock::time_point lastReceivedAt_;
    Clock::duration quietRoundTrip_{};
    // The server's bytes and segments received in a second, as last counted
    // (over a second or more), and since then.
    uint64_t receivedLastSecond_ = 0;
    uint64_t receivedAtSecondStart_ = 0;
    uint32_t segmentsSeen_ = 0;
    uint32_t segmentsLastSecond_ = 0;
    uint32_t segmentsAtSecondStart_ = 0;
    Clock::time_point secondStartedAt_;
    // A reply of the server's is awaited, and another is wanted once it came;
    // the bytes received until which an answer may follow it.
    bool replyAwaited_ = false;
    bool askAgainOnReply_ = false;
    bool serverLeavesRequestsUnanswered_ = false;
    Clock::time_point replyAskedAt_;
    // Without TCP: the bytes sent when the awaited reply was asked, and those
    // that the last reply told reached the server.
    uint64_t replyCovers_ = 0;
    uint64_t reachedByReply_ = 0;
    // The agent sent something while the reply was awaited.
    bool agentSentWhileReplyAwaited_ = false;
    uint64_t answerTailEndsAt_ = 0;
    // Where the last question seen wholly at the server begins; the carrier
    // whose acknowledgement an answer may wait for at the server, and until
    // when the server's next bytes may hold it too; until when an answer
    // released there may still be on its way back.
    std::optional<uint64_t> questionAtTheServer_;
    std::optional<uint64_t> answerHeldBehind_;
    Clock::time_point answerFollowsCarrierUntil_;
    Clock::time_point answerMayComeUntil_;
    Clock::time_point nothingTakenInSince_ = Clock::now();
    Clock::time_point lastReport_;
};

} // namespace wendar::kestrossh
