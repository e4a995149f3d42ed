// The origin's side of a ProxyPipeline: finding and connecting to the
// origin, sending it the checked bytes, and pumping its answers back to the
// client, framed as they pass.
#include "services/networkproxy/ProxyPipeline.h"

#include "services/networkproxy/KestroNetworkProxyController.h"
#include "services/networkproxy/ProxyWorker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace wendar {

namespace {

// How often one event may fill and empty the pipe before the loop turns to
// other connections.
constexpr int roundsPerEvent = 4;
// How much of the origin's stream is looked at (copied) at once to find where
// an answer's head or a chunk line ends; bodies pass without a copy.
constexpr std::size_t lookSize = 4096;
// Addresses tried in a row before the loop turns to other connections: a name
// can have tens of thousands, and on loopback each refusal comes at once.
constexpr std::size_t addressesPerTurn = 16;
// How long an attempt to connect to one of the origin's addresses goes
// unanswered before the next address is tried beside it, as browsers do: an
// address that drops every packet would otherwise hold the request for the
// minutes of the system's SYN retries. Where the origin is far, the first
// attempt keeps going and may still win.
constexpr auto connectAttemptDelay = std::chrono::milliseconds(250);
// How long an attempt stays open at the least before a later address takes
// its place: long enough to be answered after its first SYN retry (1 s; an
// origin whose queue of connections is full drops the first SYN) over a long
// round trip (up to 2.5 s: a satellite link, or a link full of uploads), and
// half a second past the SYN sent 3 s after the first (the system sends them
// again after 1 and 3 s, or every second at first), so that an attempt is
// never closed just as that one goes out.
//
// The rule: the next address is tried after the attempt delay while fewer than
// ProxyPipeline::maximumConnectAttempts attempts are open (or at once when one
// fails); once that many are open, it waits until the oldest of them but one
// has been open this long, and then takes its place. The oldest attempt is
// never the one while the search is younger than half the connect deadline:
// it runs until then (or until it fails, and the next oldest has its role),
// so that an origin whose every address answers within half the deadline,
// after a long round trip or lost SYNs (seconds more than this), is served
// as from one address, however many addresses come after its first. After
// that all places take turns. The turns are at this fixed life, not at one
// that grows as the search goes on: three places cannot give every address
// a long patience and also reach the tens of addresses of a name whose first
// ones never answer (a broken IPv6 path before IPv4). A connection holds at
// most maximumConnectAttempts attempts (its descriptors stay bounded), while
// black-holed addresses are still passed over: with every address silent,
// addresses are tried at 0, 0.25 and 0.5 s, then two every 3.5 s (3.75 and
// 4 s, 7.25 and 7.5 s ...) until 15 s, then three: a live address behind
// four black-holed ones is tried at 4 s, behind nine at 14.25 s, and the
// connect deadline (30 s) reaches twenty-four addresses.
constexpr auto minimumAttemptLife = std::chrono::milliseconds(3'500);

} // namespace

int ProxyPipeline::pendingSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

bool ProxyPipeline::isConnected(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

void ProxyPipeline::connectUpstream(const std::string& host, std::uint16_t port, const std::string& token) {
    if (port == 0) {
        refuse("502 Bad Gateway", "Invalid remote port.");
        return;
    }
    if (std::optional<HostResolver::Addresses> known = controller_.resolver().knownAddresses(host, port)) {
        addresses_ = std::move(*known);
        startConnecting();
        return;
    }
    phase_ = Phase::resolving;
    std::weak_ptr<ProxyPipeline> weak = weak_from_this();
    EventLoop& loop = worker_.loop();
    controller_.resolver().resolve(host, port, token, [weak, &loop](HostResolver::Result result) {
        loop.post([weak, result = std::move(result)]() mutable {
            std::shared_ptr<ProxyPipeline> self = weak.lock();
            if (!self || self->phase_ != Phase::resolving) {
                return;
            }
            if (auto* error = std::get_if<std::string>(&result)) {
                self->originFailed(*error);
                return;
            }
            self->addresses_ = std::move(std::get<HostResolver::Addresses>(result));
            self->startConnecting();
            self->settleAfterEvents();
        });
    });
}

// One of the origin's addresses has the connect deadline to accept, however
// many there are. A client that has ended its sending side waits for it as
// well: no origin is silent before it has been reached, and the client gets
// the 504 that says why, not a bare close.
void ProxyPipeline::startConnecting() {
    phase_ = Phase::connecting;
    disarmTimer(silenceTimer_);
    armTimer(connectTimer_, controller_.limits().connectDeadline, &ProxyPipeline::connectTimedOut);
    searchStartedAt_ = EventLoop::Clock::now();
    connectToNextAddress();
}

void ProxyPipeline::connectFromTask() {
    connectToNextAddress();
    settleAfterEvents();
}

// Tries the addresses of the origin in turn ("localhost" may name ::1 first
// while the origin listens on 127.0.0.1 only): the next one at once when an
// attempt fails, and beside the attempts under way when the newest has gone
// unanswered for the attempt delay, as browsers do, in the place of the
// oldest but one once every place is taken (see minimumAttemptLife). The
// first to connect wins.
void ProxyPipeline::connectToNextAddress() {
    for (std::size_t tried = 0; phase_ == Phase::connecting; ++tried) {
        if (nextAddress_ == addresses_.size()) {
            if (!hasOpenAttempts()) {
                originFailed(lastConnectError_);
            }
            return; // the attempts under way have until the connect deadline
        }
        if (tried == addressesPerTurn) {
            std::weak_ptr<ProxyPipeline> weak = weak_from_this();
            worker_.loop().post([weak] {
                if (std::shared_ptr<ProxyPipeline> self = weak.lock();
                    self && self->phase_ == Phase::connecting) {
                    self->connectFromTask();
                }
            });
            return;
        }
        ConnectAttempt* place = placeForAttempt();
        if (!place) {
            return; // until the oldest attempt has had its minimum life
        }
        ConnectAttempt& attempt = *place;
        const HostResolver::Address address = addresses_[nextAddress_++];
        int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastConnectError_ = errno;
            continue;
        }
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        attempt.fd = fd;
        attempt.startedAt = EventLoop::Clock::now();
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
            connected(attempt);
            return;
        }
        int error = errno;
        if (error == EINPROGRESS && (error = sendWhileConnecting(attempt)) == 0) {
            if (phase_ == Phase::connecting) {
                armTimer(attemptTimer_, connectAttemptDelay, &ProxyPipeline::connectFromTask);
            }
            return;
        }
        closeAttempt(attempt);
        lastConnectError_ = error;
    }
}

// On loopback the handshake is as a rule over by the time connect() answers
// EINPROGRESS: the head then goes out at once, without waiting a round of the
// loop for the connection to report itself writable. A connection still on its
// way takes nothing yet (EAGAIN) and is watched until it is writable. Returns
// the error of an attempt that has failed already (a refused one, on
// loopback), for the caller to try the next address; otherwise 0.
int ProxyPipeline::sendWhileConnecting(ConnectAttempt& attempt) {
    if (toServer_.empty()) {
        setInterest(attempt, EPOLLOUT);
        return 0;
    }
    ssize_t sent = send(attempt.fd, toServer_.data(), toServer_.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        if (!wouldBlock(errno)) {
            return errno;
        }
        setInterest(attempt, EPOLLOUT);
        return 0;
    }
    toServerOffset_ += std::size_t(sent);
    connected(attempt);
    return 0;
}

void ProxyPipeline::handleAttemptEvents(ConnectAttempt& attempt, std::uint32_t) {
    std::shared_ptr<ProxyPipeline> keep = shared_from_this();
    // An event of a descriptor closed earlier in this round may still come.
    if (phase_ == Phase::connecting && attempt.fd >= 0) {
        attemptAnswered(attempt);
    }
    settleAfterEvents();
}

void ProxyPipeline::attemptAnswered(ConnectAttempt& attempt) {
    if (int error = pendingSocketError(attempt.fd); error != 0) {
        closeAttempt(attempt);
        lastConnectError_ = error;
        connectToNextAddress();
        return;
    }
    // Not yet when the event was of a descriptor that had this place before.
    if (isConnected(attempt.fd)) {
        connected(attempt);
    }
}

// The winner becomes the origin's connection; the other attempts go.
void ProxyPipeline::connected(ConnectAttempt& winner) {
    unwatch(winner);
    server_.fd = winner.fd;
    winner.fd = -1;
    for (ConnectAttempt& attempt : connectAttempts_) {
        closeAttempt(attempt);
    }
    disarmTimer(attemptTimer_);
    disarmTimer(connectTimer_);
    addresses_ = {};
    phase_ = Phase::relaying;
    // The origin's silence counts from here, once it has the request.
    if (clientEndSeen_ && down_.inPipe == 0) {
        armTimer(silenceTimer_, controller_.limits().silentOriginAfterClientEnd, &ProxyPipeline::originStayedSilent);
    }
    sendToServer();
}

ProxyPipeline::ConnectAttempt* ProxyPipeline::placeForAttempt() {
    ConnectAttempt* oldest = nullptr;
    for (ConnectAttempt& attempt : connectAttempts_) {
        if (attempt.fd < 0) {
            return &attempt;
        }
        if (!oldest || attempt.startedAt < oldest->startedAt) {
            oldest = &attempt;
        }
    }
    const EventLoop::Clock::time_point now = EventLoop::Clock::now();
    const EventLoop::Clock::time_point shieldEnds = searchStartedAt_ + controller_.limits().connectDeadline / 2;
    const bool oldestShielded = now < shieldEnds;
    ConnectAttempt* due = nullptr;
    for (ConnectAttempt& attempt : connectAttempts_) {
        if ((!oldestShielded || &attempt != oldest) && (!due || attempt.startedAt < due->startedAt)) {
            due = &attempt;
        }
    }
    const EventLoop::Clock::duration age = now - due->startedAt;
    if (age < minimumAttemptLife) {
        EventLoop::Clock::duration wait = minimumAttemptLife - age;
        if (oldestShielded && now - oldest->startedAt >= minimumAttemptLife) {
            wait = std::min(wait, shieldEnds - now); // the oldest's place is then the next one's
        }
        armTimer(attemptTimer_, wait, &ProxyPipeline::connectFromTask);
        return nullptr;
    }
    // It could have been answered by now; the descriptors stay bounded.
    closeAttempt(*due);
    return due;
}

void ProxyPipeline::closeAttempt(ConnectAttempt& attempt) {
    unwatch(attempt);
    if (attempt.fd >= 0) {
        close(attempt.fd);
        attempt.fd = -1;
    }
}

bool ProxyPipeline::hasOpenAttempts() const {
    return std::any_of(connectAttempts_.begin(), connectAttempts_.end(),
                       [](const ConnectAttempt& attempt) { return attempt.fd >= 0; });
}

// Looks first whether an attempt has connected meanwhile: a loop held up by
// other connections' work may find the deadline passed before it has seen it.
void ProxyPipeline::connectTimedOut() {
    if (phase_ != Phase::connecting) {
        return;
    }
    for (ConnectAttempt& attempt : connectAttempts_) {
        if (attempt.fd >= 0 && pendingSocketError(attempt.fd) == 0 && isConnected(attempt.fd)) {
            connected(attempt);
            return;
        }
    }
    refuse("504 Gateway Timeout", "No address of the origin accepted a connection in time.");
}

void ProxyPipeline::sendToServer() {
    while (toServerOffset_ < toServer_.size()) {
        ssize_t sent = send(server_.fd, toServer_.data() + toServerOffset_, toServer_.size() - toServerOffset_,
                            MSG_NOSIGNAL);
        if (sent < 0) {
            if (wouldBlock(errno)) {
                return;
            }
            originFailed(errno);
            return;
        }
        toServerOffset_ += std::size_t(sent);
    }
    toServer_.clear();
    toServerOffset_ = 0;
    if (toServer_.capacity() > 2 * maximumHeadSize) {
        toServer_.shrink_to_fit();
    }
    if (clientReadEnded_ && !serverWriteShut_) {
        if (down_.sinkShut) {
            // Both ways are done; the origin has nothing left unread, so
            // closing passes the client's end on by itself.
            cancel();
            return;
        }
        // The client's end passes on: an origin may answer only then.
        shutdown(server_.fd, SHUT_WR);
        serverWriteShut_ = true;
        finishIfDone();
    }
}

void ProxyPipeline::pumpFromOrigin() {
    Direction& direction = down_;
    for (int round = 0; round < roundsPerEvent; ++round) {
        if (direction.inPipe > 0) {
            ssize_t moved = splice(direction.pipe.readEnd(), nullptr, client_.fd, nullptr, direction.inPipe,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (moved < 0) {
                if (!wouldBlock(errno)) {
                    cancel(); // the client is gone
                }
                return; // the client is full: wait until it can take more
            }
            direction.inPipe -= std::size_t(moved);
            if (moved > 0) {
                // From now on a client that has gone shows when it refuses them.
                disarmTimer(silenceTimer_);
            }
            if (direction.inPipe > 0) {
                continue;
            }
        }
        if (direction.sourceEnded) {
            passOriginEnd();
            return;
        }
        if (!direction.pipe.isOpen()) {
            if (int error = worker_.pipePool().take(direction.pipe); error != 0) {
                originFailed(error);
                return;
            }
        }
        // Heads and chunk lines are looked at before they pass; a body of a
        // known length passes counted, the rest as it comes.
        std::size_t limit = direction.pipe.capacity();
        bool counted = false;
        if (owed_ == 0) {
            ResponseStream::Next next = responses_.next();
            if (next == ResponseStream::Next::looking) {
                std::vector<char>& buffer = worker_.readBuffer();
                ssize_t peeked = recv(server_.fd, buffer.data(), std::min({buffer.size(), limit, lookSize}), MSG_PEEK);
                if (peeked <= 0) {
                    if (originReadEnded(peeked)) {
                        continue;
                    }
                    return;
                }
                owed_ = responses_.look(std::string_view(buffer.data(), std::size_t(peeked)));
            } else if (next == ResponseStream::Next::counted) {
                counted = true;
                limit = std::size_t(std::min<std::uint64_t>(limit, responses_.countedBytes()));
            }
        }
        if (owed_ > 0) {
            limit = std::min(limit, owed_);
        }
        ssize_t moved = splice(server_.fd, nullptr, direction.pipe.writeEnd(), nullptr, limit,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved <= 0) {
            if (originReadEnded(moved)) {
                continue;
            }
            return;
        }
        if (counted) {
            responses_.passed(std::uint64_t(moved));
        } else if (owed_ > 0) {
            owed_ -= std::min(owed_, std::size_t(moved));
        }
        direction.inPipe += std::size_t(moved);
        bytesFromOrigin_ += std::uint64_t(moved);
    }
    // The rounds ran out just as the origin's end was read: nothing would
    // wake the connection for it again (the origin is no longer watched, and
    // the client only while bytes wait for it).
    if (direction.sourceEnded && direction.inPipe == 0) {
        passOriginEnd();
    }
}

void ProxyPipeline::passOriginEnd() {
    if (!down_.sinkShut) {
        shutdown(client_.fd, SHUT_WR);
        down_.sinkShut = true;
    }
    if (down_.pipe.isOpen()) {
        worker_.pipePool().giveBack(down_.pipe);
    }
    finishIfDone();
}

// A read from the origin that gave no bytes: its end of stream (true: the pump
// goes on), or none for now, when the pipe goes back, or its failure.
bool ProxyPipeline::originReadEnded(ssize_t result) {
    if (result == 0) {
        down_.sourceEnded = true;
        return true;
    }
    if (wouldBlock(errno)) {
        worker_.pipePool().giveBack(down_.pipe);
    } else {
        originFailed(errno);
    }
    return false;
}

// Before the origin has sent anything, the client gets the 504 that says why,
// as when no address accepts in time; once an answer has begun, a status
// would corrupt it, so the connection just ends (as when the client is gone,
// which cannot be told apart from one that only ended its sending side).
void ProxyPipeline::originStayedSilent() {
    if (phase_ == Phase::relaying && bytesFromOrigin_ == 0) {
        refuse("504 Gateway Timeout", "The origin did not answer in time.");
    } else {
        cancel();
    }
}

void ProxyPipeline::originFailed(int error) { originFailed(std::string(std::strerror(error))); }

// Before the origin has sent anything the client gets an answer that says
// why; once part of a response has gone to the client, a "502" appended to
// it would corrupt it, so the connection just ends.
void ProxyPipeline::originFailed(const std::string& description) {
    if (bytesFromOrigin_ == 0) {
        refuse("502 Bad Gateway", description);
    } else {
        cancel();
    }
}

} // namespace wendar
