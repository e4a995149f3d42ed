#include "services/networkproxy/ProxyPipeline.h"

#include "services/networkproxy/KestroNetworkProxyController.h"
#include "services/networkproxy/LoopbackPeer.h"
#include "services/networkproxy/ProxyWorker.h"
#include "services/networkproxy/RequestParser.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wendar {

namespace {

// What a refused client may still send (and we throw away) before we stop
// waiting for it to close.
constexpr std::size_t maximumDiscarded = 1024 * 1024;

} // namespace

ProxyPipeline::MemoryHold::MemoryHold(KestroNetworkProxyController& controller) : controller_(controller) {
    controller_.connectionMemoryTaken();
}

ProxyPipeline::MemoryHold::~MemoryHold() {
    controller_.connectionMemoryFreed();
}

ProxyPipeline::ProxyPipeline(int clientFd, KestroNetworkProxyController& controller, ProxyWorker& worker)
    : memoryHold_(controller), controller_(controller), worker_(worker), client_(*this, Side::client),
      server_(*this, Side::server), connectAttempts_{{ConnectAttempt(*this), ConnectAttempt(*this),
                                                      ConnectAttempt(*this)}} {
    client_.fd = clientFd;
}

ProxyPipeline::~ProxyPipeline() {
    if (client_.fd >= 0) {
        close(client_.fd);
    }
    if (server_.fd >= 0) {
        close(server_.fd);
    }
    for (ConnectAttempt& attempt : connectAttempts_) {
        if (attempt.fd >= 0) {
            close(attempt.fd);
        }
    }
}

void ProxyPipeline::start() {
    acceptedAt_ = EventLoop::Clock::now();
    const auto& limits = controller_.limits();
    worker_.setShedding(*this, limits.firstByteGrace.count() > 0 ? ProxyWorker::Shedding::never
                                                                 : ProxyWorker::Shedding::silent);
    if (limits.firstByteGrace.count() > 0) {
        armTimer(graceTimer_, limits.firstByteGrace, &ProxyPipeline::graceEnded);
    }
    armTimer(headTimer_, std::min(limits.firstByteDeadline, limits.headDeadline),
             &ProxyPipeline::firstHeadTimedOut);
    setInterest(client_, EPOLLIN);
    // A client sends its head as soon as it has connected, so by the time the
    // connection is accepted the head has often come: it is read now rather
    // than a round of the loop later. Nothing there yet costs one read.
    if (isAlive()) {
        handleEvents(Side::client, EPOLLIN);
    }
}

bool ProxyPipeline::readWaitingBytes() {
    if ((phase_ == Phase::readingHead && requests_.requestCount() == 0 && !requests_.isInsideHead()) ||
        isIdleBetweenRequests()) {
        handleEvents(Side::client, EPOLLIN);
    }
    return (phase_ == Phase::readingHead && !requests_.isInsideHead()) || isIdleBetweenRequests();
}

void ProxyPipeline::Endpoint::handleEvents(std::uint32_t events) {
    if (side == Side::attempt) {
        pipeline.handleAttemptEvents(static_cast<ConnectAttempt&>(*this), events);
    } else {
        pipeline.handleEvents(side, events);
    }
}

void ProxyPipeline::handleEvents(Side side, std::uint32_t events) {
    std::shared_ptr<ProxyPipeline> keep = shared_from_this();
    if (side == Side::client) {
        handleClientEvents(events);
    } else {
        if (phase_ == Phase::relaying) {
            if (events & EPOLLERR) {
                int error = pendingSocketError(server_.fd);
                originFailed(error ? error : ECONNRESET);
                return;
            }
            if (events & EPOLLOUT) {
                sendToServer();
            }
            if (phase_ == Phase::relaying && (events & (EPOLLIN | EPOLLHUP))) {
                pumpFromOrigin();
            }
        }
    }
    settleAfterEvents();
}

void ProxyPipeline::settleAfterEvents() {
    settleProtocolSwitch();
    finishStopIfDue();
    if (phase_ == Phase::relaying || phase_ == Phase::resolving || phase_ == Phase::connecting) {
        updateInterest();
        updateShedding();
    }
}

void ProxyPipeline::handleClientEvents(std::uint32_t events) {
    switch (phase_) {
    case Phase::readingHead:
        readClient();
        return;
    case Phase::refusing:
        discardRefusedRequest();
        return;
    case Phase::closed:
        return;
    case Phase::resolving:
    case Phase::connecting:
    case Phase::relaying:
        break;
    }
    // A reset client, or one that can take no more bytes, is gone.
    if ((events & EPOLLERR) || ((events & EPOLLHUP) && !down_.sinkShut)) {
        cancel();
        return;
    }
    if (phase_ == Phase::relaying) {
        if ((events & EPOLLOUT) && down_.inPipe > 0) {
            pumpFromOrigin();
        }
        if (phase_ == Phase::relaying && (events & EPOLLIN) && client_.interest & EPOLLIN) {
            readClient();
            return;
        }
    }
    if (events & EPOLLRDHUP) {
        clientEndedSending();
    }
}

// The client will send nothing more: whether it only shut its sending side
// or closed the connection cannot be told apart. An origin that stays silent
// from then on would hold both connections for good, so it gets a while to
// start answering. While the origin is being connected to, the connect
// deadline holds instead, and the while starts once it is connected.
void ProxyPipeline::clientEndedSending() {
    if (clientEndSeen_) {
        return;
    }
    clientEndSeen_ = true;
    if (down_.inPipe == 0 && phase_ != Phase::connecting) {
        armTimer(silenceTimer_, controller_.limits().silentOriginAfterClientEnd, &ProxyPipeline::originStayedSilent);
    }
}

void ProxyPipeline::readClient() {
    std::vector<char>& buffer = worker_.readBuffer();
    ssize_t count = recv(client_.fd, buffer.data(), buffer.size(), 0);
    if (count < 0 && wouldBlock(errno)) {
        return;
    }
    if (count < 0) {
        cancel();
        return;
    }
    if (count == 0) {
        if (phase_ == Phase::readingHead) {
            cancel(); // the client went away before its head was complete
            return;
        }
        clientReadEnded_ = true;
        clientEndedSending();
        if (requests_.isInsideHead()) {
            stopAfterEarlierAnswers(); // a head that can never be completed
            return;
        }
        if (phase_ == Phase::relaying) {
            sendToServer();
        }
        return;
    }
    if (phase_ == Phase::readingHead && !requests_.isInsideHead()) {
        // The first bytes: the head now has the rest of its own deadline, and
        // may be shed only once it has had its minimum age.
        const auto age = EventLoop::Clock::now() - acceptedAt_;
        disarmTimer(graceTimer_);
        if (age >= controller_.limits().headSheddingAge) {
            worker_.setShedding(*this, ProxyWorker::Shedding::headUnderWay);
        } else {
            worker_.setShedding(*this, ProxyWorker::Shedding::never);
            armTimer(ageTimer_, controller_.limits().headSheddingAge - age, &ProxyPipeline::headAged);
        }
        auto left = controller_.limits().headDeadline - age;
        armTimer(headTimer_, std::max<EventLoop::Clock::duration>(left, EventLoop::Clock::duration::zero()),
                 &ProxyPipeline::firstHeadTimedOut);
    }
    if (!takeClientBytes(std::string_view(buffer.data(), std::size_t(count)))) {
        return;
    }
    if (phase_ == Phase::relaying) {
        sendToServer();
    }
}

bool ProxyPipeline::takeClientBytes(std::string_view input) {
    while (true) {
        RequestStream::Event event = requests_.consume(input, toServer_);
        if (event == RequestStream::Event::malformed) {
            stopAfterEarlierAnswers("400 Bad Request", "Malformed request.");
            return false;
        }
        if (event == RequestStream::Event::needMore) {
            break;
        }
        if (event == RequestStream::Event::awaitingSwitch) {
            // Whether these bytes are requests the origin's answer tells.
            held_.append(input);
            awaitingSwitch_ = true;
            break;
        }
        disarmTimer(headTimer_);
        if (!handleRequestHead(requests_.head())) {
            return false;
        }
    }
    // A later head that has begun must end in time as well.
    if (phase_ != Phase::readingHead) {
        if (requests_.isInsideHead()) {
            if (headTimer_ == 0) {
                armTimer(headTimer_, controller_.limits().headDeadline, &ProxyPipeline::headTimedOut);
            }
        } else {
            disarmTimer(headTimer_);
        }
    }
    return true;
}

bool ProxyPipeline::handleRequestHead(std::string_view head) {
    std::optional<ParsedRequest> parsed = RequestParser::parseRequestHead(head);
    if (!parsed) {
        stopAfterEarlierAnswers("400 Bad Request", "Malformed request.");
        return false;
    }
    if (parsed->originScheme != "http") {
        stopAfterEarlierAnswers("501 Not Implemented", "HTTPS proxying is not supported.");
        return false;
    }
    if (!parsed->proxyToken || !controller_.isOriginAllowed(*parsed->proxyToken, parsed->originScheme,
                                                            parsed->originHost, parsed->originPort)) {
        stopAfterEarlierAnswers("403 Forbidden", "Origin not allowed.");
        return false;
    }
    const bool first = phase_ == Phase::readingHead;
    if (!first && (parsed->originHost != originHost_ || parsed->originPort != originPort_)) {
        // This connection reaches one origin only; closing it makes the
        // client send the request again on a new one.
        stopAfterEarlierAnswers();
        return false;
    }
    worker_.setShedding(*this, ProxyWorker::Shedding::never);
    requests_.accept(*parsed, toServer_);
    responses_.expect(parsed->rewrittenHeader.rfind("HEAD ", 0) == 0, parsed->upgrade);
    if (first) {
        originHost_ = parsed->originHost;
        originPort_ = parsed->originPort;
        connectUpstream(originHost_, originPort_, *parsed->proxyToken);
    }
    return isAlive() && phase_ != Phase::refusing;
}

// Both ways are done: the origin's end reached the client, and the client's
// end reached the origin.
void ProxyPipeline::finishIfDone() {
    if (down_.sinkShut && (serverWriteShut_ || stop_)) {
        cancel();
    }
}

void ProxyPipeline::stopAfterEarlierAnswers(std::string_view status, std::string_view body) {
    if (phase_ == Phase::readingHead) {
        if (status.empty()) {
            cancel();
        } else {
            refuse(status, body);
        }
        return;
    }
    if (!isAlive() || phase_ == Phase::refusing || stop_) {
        return;
    }
    stop_ = Stop{std::string(status), std::string(body)};
    awaitingSwitch_ = false;
    held_ = std::string();
    disarmTimer(headTimer_);
    finishStopIfDue();
    updateInterest();
}

// Every answer to what was passed on has reached the client: the refusal
// follows it, or the connection ends.
void ProxyPipeline::finishStopIfDue() {
    if (!stop_ || !isAlive() || phase_ == Phase::refusing) {
        return;
    }
    if (responses_.isLost()) {
        // Where the answer ends, only the end of the origin's stream tells:
        // it gets the client's end, and its end closes the connection.
        if (phase_ == Phase::relaying && toServer_.empty() && !serverWriteShut_) {
            shutdown(server_.fd, SHUT_WR);
            serverWriteShut_ = true;
        }
        return;
    }
    if (responses_.outstanding() > 0 || owed_ > 0 || down_.inPipe > 0 || down_.sinkShut) {
        return;
    }
    if (stop_->status.empty()) {
        cancel();
    } else {
        Stop stop = std::move(*stop_);
        refuse(stop.status, stop.body);
    }
}

// After a request that asked to switch protocols, the client's bytes wait
// for the origin's answer to it: a 101 makes the connection a tunnel, any
// other final answer leaves them requests to be checked.
void ProxyPipeline::settleProtocolSwitch() {
    if (!awaitingSwitch_ || stop_ || !isAlive()) {
        return;
    }
    if (responses_.switched()) {
        requests_.protocolSwitched();
    } else if (responses_.isLost()) {
        stopAfterEarlierAnswers(); // what the origin answered cannot be told
        return;
    } else if (responses_.outstanding() == 0) {
        requests_.protocolNotSwitched();
    } else {
        return;
    }
    awaitingSwitch_ = false;
    std::string held = std::move(held_);
    held_ = std::string();
    if (takeClientBytes(held) && phase_ == Phase::relaying) {
        sendToServer();
    }
}

// A loop held up by the work of other connections finds a deadline passed
// before it has looked at what came meanwhile: the client is judged by what
// it has sent, so that is read first. Only a first head still not there, or
// still not whole, ends the connection; its first bytes coming now give it
// the rest of the head's own deadline.
void ProxyPipeline::firstHeadTimedOut() {
    if (phase_ == Phase::readingHead) {
        handleEvents(Side::client, EPOLLIN);
    }
    if (phase_ == Phase::readingHead && headTimer_ == 0) {
        cancel();
    }
}

// A later head that does not end in time ends the connection, but not before
// the answers to the requests before it.
void ProxyPipeline::headTimedOut() { stopAfterEarlierAnswers(); }

// Read first, as for the first head's deadline: a connection whose bytes
// wait unread is not one that has sent nothing.
void ProxyPipeline::graceEnded() {
    if (phase_ == Phase::readingHead && !requests_.isInsideHead()) {
        handleEvents(Side::client, EPOLLIN);
    }
    if (phase_ == Phase::readingHead && !requests_.isInsideHead()) {
        worker_.setShedding(*this, ProxyWorker::Shedding::silent);
    }
}

void ProxyPipeline::headAged() {
    if (phase_ == Phase::readingHead && requests_.isInsideHead()) {
        worker_.setShedding(*this, ProxyWorker::Shedding::headUnderWay);
    }
}

// A connection whose client has ended its sending side may be one whose
// client has gone; one that has had every answer and waits for the next
// request loses nothing but the connection.
void ProxyPipeline::updateShedding() {
    if (phase_ != Phase::resolving && phase_ != Phase::connecting && phase_ != Phase::relaying) {
        return;
    }
    ProxyWorker::Shedding shedding = ProxyWorker::Shedding::never;
    if (clientEndSeen_) {
        shedding = ProxyWorker::Shedding::clientEnded;
    } else if (isIdleBetweenRequests()) {
        shedding = ProxyWorker::Shedding::idle;
    }
    worker_.setShedding(*this, shedding);
}

bool ProxyPipeline::isIdleBetweenRequests() const {
    return phase_ == Phase::relaying && requests_.isBetweenRequests() && !awaitingSwitch_ && !stop_ &&
           toServer_.empty() && responses_.outstanding() == 0 && !responses_.isLost() &&
           !responses_.switched() && owed_ == 0 && down_.inPipe == 0 && !down_.sourceEnded;
}

bool ProxyPipeline::clientHasGone() const {
    return isAlive() && LoopbackPeer::hasClosed(client_.fd);
}

void ProxyPipeline::updateInterest() {
    if (!isAlive()) {
        return;
    }
    std::uint32_t clientEvents = 0;
    switch (phase_) {
    case Phase::resolving:
    case Phase::connecting:
        // Not read until the origin has the head; its end is still noticed.
        clientEvents = clientEndSeen_ ? 0 : EPOLLRDHUP;
        break;
    case Phase::relaying:
        if (!clientReadEnded_) {
            bool reading = toServer_.empty() && !awaitingSwitch_ && !stop_;
            clientEvents |= reading ? EPOLLIN : (clientEndSeen_ ? 0 : EPOLLRDHUP);
        }
        if (down_.inPipe > 0) {
            clientEvents |= EPOLLOUT;
        }
        break;
    default:
        return;
    }
    if (clientReadEnded_ && down_.sinkShut) {
        unwatch(client_);
    } else {
        setInterest(client_, clientEvents);
    }

    if (phase_ == Phase::relaying) {
        std::uint32_t serverEvents = 0;
        if (!down_.sourceEnded && down_.inPipe == 0) {
            serverEvents |= EPOLLIN;
        }
        if (!toServer_.empty()) {
            serverEvents |= EPOLLOUT;
        }
        // A side with nothing more to send or receive is no longer watched:
        // its hang-up would otherwise be reported again and again.
        if (down_.sourceEnded && serverWriteShut_) {
            unwatch(server_);
        } else {
            setInterest(server_, serverEvents);
        }
    }
}

void ProxyPipeline::setInterest(Endpoint& endpoint, std::uint32_t events) {
    if (endpoint.fd < 0) {
        return;
    }
    if (!endpoint.watched) {
        if (worker_.loop().watch(endpoint.fd, events, &endpoint) != 0) {
            cancel();
            return;
        }
        endpoint.watched = true;
    } else if (endpoint.interest != events) {
        worker_.loop().change(endpoint.fd, events, &endpoint);
    }
    endpoint.interest = events;
}

void ProxyPipeline::unwatch(Endpoint& endpoint) {
    if (endpoint.watched && endpoint.fd >= 0) {
        worker_.loop().unwatch(endpoint.fd);
    }
    endpoint.watched = false;
    endpoint.interest = 0;
}

void ProxyPipeline::armTimer(EventLoop::TimerId& timer, EventLoop::Clock::duration delay,
                             void (ProxyPipeline::*action)()) {
    disarmTimer(timer);
    std::weak_ptr<ProxyPipeline> weak = weak_from_this();
    timer = worker_.loop().addTimer(delay, [weak, &timer, action] {
        if (std::shared_ptr<ProxyPipeline> self = weak.lock()) {
            timer = 0;
            ((*self).*action)();
            if (self->phase_ == Phase::relaying) {
                self->updateInterest();
                self->updateShedding();
            }
        }
    });
}

void ProxyPipeline::disarmTimer(EventLoop::TimerId& timer) {
    if (timer != 0) {
        worker_.loop().cancelTimer(timer);
        timer = 0;
    }
}

void ProxyPipeline::refuse(std::string_view status, std::string_view body) {
    if (!isAlive() || phase_ == Phase::refusing) {
        return;
    }
    std::string response = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n";
    if (body.empty()) {
        response += "Content-Length: 0\r\n\r\n";
    } else {
        response += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body);
    }
    [[maybe_unused]] ssize_t sent = send(client_.fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The client learns that nothing more comes; what it still sends is read
    // and dropped for a short while, so that closing does not reset the
    // connection before the client has read the answer.
    shutdown(client_.fd, SHUT_WR);
    unwatch(server_);
    if (server_.fd >= 0) {
        close(server_.fd);
        server_.fd = -1;
    }
    for (ConnectAttempt& attempt : connectAttempts_) {
        closeAttempt(attempt);
    }
    if (down_.pipe.isOpen() && down_.inPipe == 0) {
        worker_.pipePool().giveBack(down_.pipe);
    }
    down_ = Direction();
    requests_ = RequestStream();
    responses_ = ResponseStream();
    owed_ = 0;
    held_ = std::string();
    awaitingSwitch_ = false;
    stop_.reset();
    toServer_ = std::string();
    toServerOffset_ = 0;
    addresses_ = {};
    disarmTimer(headTimer_);
    disarmTimer(silenceTimer_);
    disarmTimer(attemptTimer_);
    disarmTimer(connectTimer_);
    phase_ = Phase::refusing;
    worker_.setShedding(*this, ProxyWorker::Shedding::refused);
    armTimer(lingerTimer_, controller_.limits().refusalLinger);
    setInterest(client_, EPOLLIN);
}

void ProxyPipeline::discardRefusedRequest() {
    std::vector<char>& buffer = worker_.readBuffer();
    ssize_t count = recv(client_.fd, buffer.data(), buffer.size(), 0);
    if (count < 0 && wouldBlock(errno)) {
        return;
    }
    if (count <= 0 || (discarded_ += std::size_t(count)) > maximumDiscarded) {
        cancel();
    }
}

void ProxyPipeline::cancel() {
    if (!isAlive()) {
        return;
    }
    phase_ = Phase::closed;
    disarmTimer(headTimer_);
    disarmTimer(graceTimer_);
    disarmTimer(ageTimer_);
    disarmTimer(silenceTimer_);
    disarmTimer(lingerTimer_);
    disarmTimer(attemptTimer_);
    disarmTimer(connectTimer_);
    auto closeEndpoint = [](Endpoint& endpoint) {
        if (endpoint.fd >= 0) {
            close(endpoint.fd);
            endpoint.fd = -1;
            endpoint.watched = false;
        }
    };
    closeEndpoint(client_);
    closeEndpoint(server_);
    for (ConnectAttempt& attempt : connectAttempts_) {
        closeEndpoint(attempt);
    }
    if (down_.pipe.isOpen() && down_.inPipe == 0) {
        worker_.pipePool().giveBack(down_.pipe);
    }
    worker_.removeConnection(*this);
}

} // namespace wendar
