#include "kestrossh/AgentChannel.h"

#include "kestrossh/GatheredSends.h"
#include "kestrossh/Log.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace wendar::kestrossh {

AgentChannel::AgentChannel(ssh_session session, uint32_t id, std::string path, Reply reply,
                           Backlog appBacklog, Received bytesReceived, ComplaintLog& log)
    : session_(session), id_(id), path_(std::move(path)), reply_(std::move(reply)),
      appBacklog_(std::move(appBacklog)), bytesReceived_(std::move(bytesReceived)), log_(log), channel_(session),
      linkHidden_(!linkProgress()) {
    if (!channel_.valid()) {
        state_ = State::finished;
        reply_(
            KestroSSHServerMessage::ConnectKestroAgentFailure{id_, "Cannot create a channel for the agent"});
    }
}

AgentChannel::~AgentChannel() {
    finish();
}

void AgentChannel::sendFromApp(std::vector<uint8_t> bytes) {
    if (state_ == State::finished || abandoned_ || bytes.empty()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (toAgentBytes_ == 0) {
        nothingTakenInSince_ = now;
    }
    if ((questionStarts_.empty() || now - lastFromApp_ > questionGap) && questionStarts_.size() < maxQuestions) {
        questionStarts_.push_back(bytesGiven());
    }
    lastFromApp_ = now;
    toAgentBytes_ += bytes.size();
    toAgent_.push_back(std::move(bytes));
}

void AgentChannel::abandon(const std::string& reason) {
    if (state_ == State::finished || abandoned_) {
        return;
    }
    abandoned_ = true;
    toAgent_.clear();
    toAgentBytes_ = 0;
    if (state_ == State::opening) {
        reply_(KestroSSHServerMessage::ConnectKestroAgentFailure{id_, reason});
        return; // closed as soon as the server has answered the open
    }
    finish();
}

void AgentChannel::connectionClosed(const std::string& reason) {
    if (state_ == State::opening && !abandoned_) {
        reply_(KestroSSHServerMessage::ConnectKestroAgentFailure{id_, reason});
    }
    finish();
}

bool AgentChannel::service() {
    if (state_ == State::opening) {
        int rc = ssh_channel_open_forward_unix(channel_.get(), path_.c_str(), "127.0.0.1", 0);
        if (rc == SSH_AGAIN) {
            return false;
        }
        if (rc != SSH_OK) {
            std::string message =
                "Cannot open the agent socket " + shortened(path_) + ": " + ssh_get_error(session_);
            log_.log("agent socket not opened", message);
            if (!abandoned_) {
                reply_(KestroSSHServerMessage::ConnectKestroAgentFailure{id_, message});
            }
            finish();
            return true;
        }
        if (abandoned_) {
            finish();
            return true;
        }
        state_ = State::open;
        grantedAtOpen_ = grantedSeen_ = grantedReported_ = sendingGranted();
        nothingTakenInSince_ = Clock::now();
        log_.log("agent channel open", "agent channel open to " + shortened(path_));
        reply_(KestroSSHServerMessage::ConnectKestroAgentSuccess{id_});
    }
    if (state_ != State::open) {
        return false;
    }
    reportBytesTaken();
    bool progress = readFromAgent();
    if (state_ == State::open && channel_.remoteClosed() && !channel_.dataMayBeWaiting()) {
        log_.log("agent channel closed", "the agent channel was closed by the server");
        finish();
        return true;
    }
    return progress;
}

size_t AgentChannel::writeTurn(size_t share) {
    size_t handed = 0;
    while (state_ == State::open && !toAgent_.empty() && handed < share) {
        const auto& chunk = toAgent_.front();
        long n = channel_.write(chunk.data() + toAgentOffset_,
                                std::min(chunk.size() - toAgentOffset_, share - handed));
        if (n < 0) {
            log_.log("agent channel write failed", "writing to the agent channel failed");
            finish();
            return handed;
        }
        if (n == 0) {
            break;
        }
        handed += static_cast<size_t>(n);
        bytesSent_ += static_cast<uint64_t>(n);
        toAgentOffset_ += static_cast<size_t>(n);
        toAgentBytes_ -= static_cast<size_t>(n);
        if (toAgentOffset_ == chunk.size()) {
            toAgent_.pop_front();
            toAgentOffset_ = 0;
        }
    }
    if (handed > 0 && state_ == State::open) {
        markBytesSent();
    }
    return handed;
}

void AgentChannel::markBytesSent() {
    // Bytes of the same question handed over and not yet sent (the question
    // behind may start right where the sent bytes end).
    const bool moreBehind = bytesGiven() > bytesSent_ && endOfQuestionHolding(bytesSent_ - 1) > bytesSent_;
    // Without TCP the mark is in the channel's own bytes, passed as a reply
    // tells that they reached the server.
    const std::optional<uint64_t> end = linkHidden_ ? std::optional(bytesSent_) : streamWritten();
    if (!end) {
        bytesReachedServer_ = bytesSent_;
        if (moreBehind) {
            noteReachedWithMoreBehind(bytesSent_);
        }
        return;
    }
    if (sentMarks_.size() >= maxSentMarks) {
        sentMarks_.back() = {*end, bytesSent_, sentMarks_.back().moreBehind && moreBehind};
    } else {
        sentMarks_.push_back({*end, bytesSent_, moreBehind});
    }
    if (linkHidden_) {
        askWhetherReached(Clock::now());
    }
}

void AgentChannel::noteBytesReached(std::optional<uint64_t> acknowledged) {
    std::optional<uint64_t> reachedWithMoreBehind;
    while (acknowledged && !sentMarks_.empty() && sentMarks_.front().streamEnd <= *acknowledged) {
        bytesReachedServer_ = sentMarks_.front().bytesSent;
        if (sentMarks_.front().moreBehind) {
            reachedWithMoreBehind = bytesReachedServer_;
        }
        sentMarks_.pop_front();
    }
    if (reachedWithMoreBehind) {
        noteReachedWithMoreBehind(*reachedWithMoreBehind);
    }
}

void AgentChannel::noteReachedWithMoreBehind(uint64_t reached) {
    // Behind them also now: the agent may have answered meanwhile, and a
    // later question's bytes tell nothing.
    const uint64_t unanswered = oldestUnanswered();
    if (reached > unanswered && reached < endOfQuestionHolding(unanswered)) {
        reachedWithMoreBehind_ = std::max(reachedWithMoreBehind_, reached);
    }
}

uint64_t AgentChannel::endOfQuestionHolding(uint64_t position) const {
    const auto next = std::upper_bound(questionStarts_.begin(), questionStarts_.end(), position);
    return next == questionStarts_.end() ? bytesGiven() : *next;
}

bool AgentChannel::oldestQuestionOnItsWay() const {
    const uint64_t unanswered = oldestUnanswered();
    if (unanswered >= bytesGiven()) {
        return false;
    }
    if (unanswered >= bytesReachedServer_ && (unanswered < bytesSent_ || channel_.window() > 0)) {
        return true;
    }
    // Behind a loss the acknowledgement stands still while the bytes behind
    // the lost one arrive: those of a write that had more of the question
    // behind it, within what a server with a reading agent leaves unanswered,
    // are on their way as long as they are not acknowledged.
    const uint64_t withinStep = std::min(endOfQuestionHolding(unanswered), bytesAnswered() + serverStep);
    return !sentMarks_.empty() && sentMarks_.front().moreBehind && sentMarks_.front().bytesSent <= withinStep;
}

std::optional<uint64_t> AgentChannel::streamWritten() const {
    const std::optional<LinkProgress> progress = linkProgress();
    return progress ? std::optional(progress->written) : std::nullopt;
}

std::optional<AgentChannel::LinkProgress> AgentChannel::linkProgress() const {
    // The bytes still in the socket first: an acknowledgement that comes in
    // between then makes what was written a little late, never early.
    int unacknowledged = 0;
    if (::ioctl(ssh_get_fd(session_), SIOCOUTQ, &unacknowledged) != 0) {
        return std::nullopt;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(ssh_get_fd(session_), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
        return std::nullopt;
    }
    // What waits unsent in the socket is not yet on the link, nor what this
    // loop round's packets still hold back for one send at its end.
    const uint64_t gathered = GatheredSends::waiting(ssh_get_fd(session_));
    const uint64_t written = info.tcpi_bytes_acked + uint64_t(unacknowledged) + gathered;
    LinkProgress progress{info.tcpi_bytes_acked,
                          info.tcpi_bytes_acked,
                          written,
                          written - gathered - std::min<uint64_t>(info.tcpi_notsent_bytes, unacknowledged),
                          info.tcpi_bytes_received,
                          info.tcpi_data_segs_in,
                          std::chrono::microseconds(info.tcpi_min_rtt)};
    // An older kernel tells only the cumulative acknowledgement.
    if (length >= offsetof(tcp_info, tcpi_delivered) + sizeof info.tcpi_delivered) {
        progress.moved = info.tcpi_delivered;
    }
    return progress;
}

bool AgentChannel::reachedTheServer(uint64_t carrier, const LinkProgress& progress) {
    // With nothing in flight, our last acknowledgement went alone, behind
    // the last bytes sent.
    return progress.acknowledged > carrier || progress.acknowledged >= progress.transmitted;
}

void AgentChannel::awaitAnswer(Clock::time_point now) {
    answerFollowsCarrierUntil_ = now + answerWrittenWithin;
    if (ackCarrier_) {
        answerHeldBehind_ = std::max(answerHeldBehind_.value_or(0), *ackCarrier_);
    }
    // A server that streams may have the answer behind what it wrote before,
    // in its socket: until its reply to a request sent now came.
    if (replyAwaited_) {
        askAgainOnReply_ = true;
    } else if (!serverLeavesRequestsUnanswered_ && serverStreams(now)) {
        askForReply(now);
    }
}

bool AgentChannel::serverStreams(Clock::time_point now) const {
    // The last whole second, or the present one once it tells as much.
    uint64_t bytes = receivedSeen_ - receivedAtSecondStart_;
    uint64_t segments = segmentsSeen_ - segmentsAtSecondStart_;
    if (bytes < streamingBytesPerSecond) {
        bytes = receivedLastSecond_;
        segments = segmentsLastSecond_;
    }
    // Full segments: what waits in the server's output goes out as fast as
    // the link takes it; a trickle of small writes never fills it. The
    // server's bytes must still come. The last second's count outlives a
    // stream that ended (while an upload's window adjusts still come) by a
    // second at most, which keeps an answer's tail going that much longer.
    return now - lastReceivedAt_ < std::chrono::seconds(1) && bytes >= streamingBytesPerSecond &&
           bytes >= fullSegment * segments;
}

void AgentChannel::askForReply(Clock::time_point now) {
    replyAskedAt_ = now;
    if (!(replyAwaited_ = channel_.replyPending())) {
        noteReply(now);
    }
}

void AgentChannel::lookForReply(Clock::time_point now) {
    if (!replyAwaited_) {
        return;
    }
    if ((replyAwaited_ = channel_.replyPending())) {
        // A server must answer it; one that does not tells nothing by it.
        if (now - replyAskedAt_ > replyAwaitedAtMost) {
            serverLeavesRequestsUnanswered_ = true;
            replyAwaited_ = askAgainOnReply_ = false;
        }
        return;
    }
    if (linkHidden_) {
        reachedByReply_ = replyCovers_;
        // What the agent sent before the reply came answers bytes sent before
        // the request at most: a question it covers may have been answered
        // before the reply came, and would otherwise stay the oldest
        // unanswered one, keeping a later one's way untold.
        if (std::exchange(agentSentWhileReplyAwaited_, false)) {
            answeredByAgent_ = std::max(answeredByAgent_, replyCovers_);
        }
        if (std::exchange(askAgainOnReply_, false)) {
            askWhetherReached(now);
        }
        return;
    }
    noteReply(now);
    if (askAgainOnReply_) {
        askAgainOnReply_ = false;
        if (serverStreams(now)) {
            askForReply(now);
        }
    }
}

void AgentChannel::askWhetherReached(Clock::time_point now) {
    if (serverLeavesRequestsUnanswered_) {
        return;
    }
    if (replyAwaited_) {
        askAgainOnReply_ = true; // for the bytes sent since it was asked
        return;
    }
    replyCovers_ = bytesSent_;
    replyAskedAt_ = now;
    if (!(replyAwaited_ = channel_.replyPending())) {
        reachedByReply_ = replyCovers_;
    }
}

void AgentChannel::noteReply(Clock::time_point now) {
    // All that the server wrote before it read the request has come. An
    // answer it read before may still wait in its output behind as much as
    // it sends ahead of a channel's data.
    answerTailEndsAt_ = receivedSeen_ + serverOutputAhead;
    answerMayComeUntil_ = std::max(answerMayComeUntil_, now + quietRoundTrip_ + answerLeavesWithin);
}

void AgentChannel::noteServerBytes(const LinkProgress& progress, Clock::time_point now) {
    quietRoundTrip_ = progress.quietRoundTrip;
    if (progress.received != receivedSeen_) {
        lastReceivedAt_ = now;
        receivedSeen_ = progress.received;
        ackCarrier_ = progress.transmitted;
        if (now < answerFollowsCarrierUntil_) {
            answerHeldBehind_ = ackCarrier_;
        }
    }
    segmentsSeen_ = progress.segmentsReceived;
    if (const auto passed = now - secondStartedAt_; passed >= std::chrono::seconds(1)) {
        // A second's worth of what came since the last look, however long ago.
        const auto perSecond = [&](uint64_t count) {
            return count * 1000 / uint64_t(std::max<int64_t>(
                                      1000, std::chrono::duration_cast<std::chrono::milliseconds>(passed).count()));
        };
        receivedLastSecond_ = perSecond(progress.received - receivedAtSecondStart_);
        segmentsLastSecond_ = uint32_t(perSecond(uint32_t(progress.segmentsReceived - segmentsAtSecondStart_)));
        secondStartedAt_ = now;
        receivedAtSecondStart_ = progress.received;
        segmentsAtSecondStart_ = progress.segmentsReceived;
    }
    if (ackCarrier_ && reachedTheServer(*ackCarrier_, progress)) {
        ackCarrier_.reset();
    }
    if (answerHeldBehind_ && reachedTheServer(*answerHeldBehind_, progress)) {
        answerHeldBehind_.reset();
        // The server sends what it held as our acknowledgement reaches it.
        answerMayComeUntil_ = std::max(answerMayComeUntil_, now + progress.quietRoundTrip + answerLeavesWithin);
    }
}

void AgentChannel::noteQuestionAtTheServer(uint64_t unanswered, Clock::time_point now) {
    // Once for each question: frames that keep coming within the gap make it
    // longer and longer, and would put the wait off for ever.
    if (bytesReachedServer_ < endOfQuestionHolding(unanswered) || questionAtTheServer_ == questionStarts_.front()) {
        return;
    }
    questionAtTheServer_ = questionStarts_.front();
    awaitAnswer(now);
}

bool AgentChannel::readFromAgent() {
    bool progress = false;
    while (channel_.dataMayBeWaiting() && appBacklog_() < maxAppBacklog) {
        std::vector<uint8_t> chunk(64 * 1024);
        long n = channel_.read(chunk.data(), chunk.size());
        if (n < 0) {
            if (!channel_.remoteClosed()) {
                log_.log("agent channel read failed", "reading from the agent channel failed");
            }
            finish();
            return true;
        }
        if (n == 0) {
            break;
        }
        chunk.resize(static_cast<size_t>(n));
        // What came may answer only the oldest unanswered question: a later
        // one that reached the server too may have its answer waiting there
        // behind it.
        if (bytesReachedServer_ > endOfQuestionHolding(oldestUnanswered())) {
            awaitAnswer(Clock::now());
        }
        // Bytes still on their way cannot have been answered.
        answeredByAgent_ = std::max(answeredByAgent_, bytesReachedServer_);
        agentSentWhileReplyAwaited_ |= linkHidden_ && replyAwaited_;
        reply_(KestroSSHServerMessage::KestroAgentData{std::move(chunk)});
        progress = true;
    }
    return progress;
}

void AgentChannel::reportBytesTaken() {
    const Clock::time_point now = Clock::now();
    if (const uint64_t granted = sendingGranted(); granted > grantedSeen_) {
        grantedSeen_ = granted;
        nothingTakenInSince_ = now;
    }
    const std::optional<LinkProgress> seen = linkProgress();
    if (seen) {
        noteServerBytes(*seen, now);
    } else {
        receivedSeen_ = bytesReceived_();
        lookForReply(now);
    }
    const std::optional<LinkProgress> progress = questionStarts_.empty() ? std::nullopt : seen;
    noteBytesReached(seen ? (progress ? std::optional(progress->acknowledged) : std::nullopt)
                          : std::optional(reachedThroughPipe()));
    const uint64_t unanswered = oldestUnanswered();
    while (questionStarts_.size() > 1 && questionStarts_[1] <= unanswered) {
        questionStarts_.pop_front();
    }
    if (unanswered >= bytesGiven()) {
        questionStarts_.clear(); // every question answered
    }
    if (progress && !questionStarts_.empty()) {
        noteQuestionAtTheServer(unanswered, now);
    }
    if (seen) {
        lookForReply(now);
    }
    // The tail after the reply lasts while the server streams: only a server
    // whose output was full may send an answer after it.
    if (receivedSeen_ < answerTailEndsAt_ && !serverStreams(now)) {
        answerTailEndsAt_ = 0;
    }
    const bool answerOnItsWay = seen && (replyAwaited_ || answerHeldBehind_ || now < answerMayComeUntil_ ||
                                         receivedSeen_ < answerTailEndsAt_);
    // How far the link has moved: what the server's TCP reports delivered, or
    // without TCP the server's bytes read, which only a link that moves
    // brings (nothing to tell without a question or an answer on its way).
    const std::optional<uint64_t> moved =
        questionStarts_.empty() && !answerOnItsWay ? std::nullopt : std::optional(seen ? seen->moved : receivedSeen_);
    waitsOnTheLink_ = moved && (oldestQuestionOnItsWay() || answerOnItsWay);
    if (!waitsOnTheLink_ || !movedBefore_) {
        movedBefore_ = moved; // the link must move on from here
        receivedBefore_ = receivedSeen_;
    }
    const bool handedOn = grantedSeen_ > grantedReported_;
    const bool reachedInStep = reachedWithMoreBehind_ > reachedReported_ &&
                               reachedWithMoreBehind_ <= bytesAnswered() + serverStep;
    // An answer's way is the server's bytes coming too.
    const bool linkMoves = waitsOnTheLink_ &&
                           (*moved > *movedBefore_ || (answerOnItsWay && receivedSeen_ > receivedBefore_)) &&
                           now - lastReport_ >= onItsWayReportInterval;
    if ((!handedOn && !reachedInStep && !linkMoves) || now - lastReport_ < reportInterval) {
        return; // nothing new, or told at a later round
    }
    grantedReported_ = grantedSeen_;
    reachedReported_ = reachedWithMoreBehind_;
    movedBefore_ = moved;
    receivedBefore_ = receivedSeen_;
    lastReport_ = now;
    reply_(KestroSSHServerMessage::KestroAgentData{{}});
}

void AgentChannel::finish() {
    if (state_ == State::finished) {
        return;
    }
    state_ = State::finished;
    toAgent_.clear();
    toAgentBytes_ = 0;
    sentMarks_.clear();
    questionStarts_.clear();
    waitsOnTheLink_ = false;
    channel_.release();
}

} // namespace wendar::kestrossh
