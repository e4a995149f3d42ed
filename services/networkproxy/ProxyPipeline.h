#pragma once

#include "services/networkproxy/EventLoop.h"
#include "services/networkproxy/HostResolver.h"
#include "services/networkproxy/RequestStream.h"
#include "services/networkproxy/ResponseStream.h"
#include "services/networkproxy/SplicePipe.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendar {

class KestroNetworkProxyController;
class ProxyWorker;

// One accepted client connection. Every request head on it is parsed and its
// token and origin checked with the controller before it goes on, rewritten
// and without the token, to the one connection to the origin of the first
// request; the origin's bytes are relayed back unchanged. The answers are
// framed as they pass, so that a later request that is not passed on is
// refused (or the connection closed) only after every earlier answer has
// reached the client whole, and the connection becomes a tunnel only after
// the origin's 101 to a request that asked for it.
//
// Lives on its worker's event loop thread; the worker's table holds it until
// it ends. Memory stays bounded: a head is read up to
// RequestStream::maximumHeadSize, the client is read only once the origin has
// taken what came before, and the origin's bytes wait in a pipe of fixed
// size, so a side that does not take bytes stops the reading from the other.
class ProxyPipeline : public std::enable_shared_from_this<ProxyPipeline> {
public:
    static constexpr std::size_t maximumHeadSize = RequestStream::maximumHeadSize;

    // Adopts clientFd, a non-blocking connected TCP socket.
    ProxyPipeline(int clientFd, KestroNetworkProxyController& controller, ProxyWorker& worker);
    ~ProxyPipeline();
    ProxyPipeline(const ProxyPipeline&) = delete;
    ProxyPipeline& operator=(const ProxyPipeline&) = delete;

    void start();
    // For shedding a connection that has sent nothing, or nothing since its
    // last answer: reads what may have come since; true when still nothing has.
    bool readWaitingBytes();
    bool hasEnded() const { return phase_ == Phase::closed; }
    // For shedding a connection whose client has ended its sending side:
    // whether the client has closed it and gone.
    bool clientHasGone() const;
    // Closes both connections at once and leaves the controller's table;
    // later calls do nothing.
    void cancel();

    // Attempts to connect to the origin open at once, each on an address of
    // its own: with the client's socket, as many descriptors as a connection
    // holds once it relays (two sockets and a pipe).
    static constexpr std::size_t maximumConnectAttempts = 3;
    static_assert(maximumConnectAttempts >= 2, "the oldest attempt keeps its place while later ones take turns");
    // The descriptors that one connection holds at most, whatever it is
    // doing: the proxy's budget of connections divides its descriptor limit
    // by this (KestroNetworkProxyController).
    static constexpr std::size_t maximumDescriptors = std::max<std::size_t>(1 + maximumConnectAttempts, 2 + 2);

private:
    enum class Side { client, server, attempt };
    struct Endpoint : EventLoop::Watcher {
        Endpoint(ProxyPipeline& pipeline, Side side) : pipeline(pipeline), side(side) {}
        void handleEvents(std::uint32_t events) override;
        ProxyPipeline& pipeline;
        Side side;
        int fd = -1;
        std::uint32_t interest = 0;
        bool watched = false;
    };
    // A connection under way to one of the origin's addresses.
    struct ConnectAttempt : Endpoint {
        explicit ConnectAttempt(ProxyPipeline& pipeline) : Endpoint(pipeline, Side::attempt) {}
        // The oldest attempt keeps its place until the connect deadline.
        EventLoop::Clock::time_point startedAt;
    };
    // The origin's bytes on their way to the client through a pipe.
    struct Direction {
        SplicePipe pipe;
        std::size_t inPipe = 0;
        bool sourceEnded = false; // end of stream read from the origin
        bool sinkShut = false;    // that end passed on to the client
    };
    enum class Phase { readingHead, resolving, connecting, relaying, refusing, closed };

    void handleEvents(Side side, std::uint32_t events);
    void handleAttemptEvents(ConnectAttempt& attempt, std::uint32_t events);
    // What follows the handling of any event.
    void settleAfterEvents();
    void handleClientEvents(std::uint32_t events);
    void readClient();
    // Runs the client's bytes through the request stream; false once the
    // pipeline has refused or ended.
    bool takeClientBytes(std::string_view input);
    bool handleRequestHead(std::string_view head);
    // token: whose lookups a slow name counts against.
    void connectUpstream(const std::string& host, std::uint16_t port, const std::string& token);
    void startConnecting();
    void connectToNextAddress();
    // The same from a task or a timer of the loop, with what the handling of
    // an event does after it.
    void connectFromTask();
    int sendWhileConnecting(ConnectAttempt& attempt);
    void attemptAnswered(ConnectAttempt& attempt);
    void connected(ConnectAttempt& winner);
    // A place for one more attempt: a free one, or, when every place is
    // taken, that of the oldest attempt but one once it has had its minimum
    // life (it is closed). Nothing before then: the attempt timer is armed
    // for that moment.
    ConnectAttempt* placeForAttempt();
    void closeAttempt(ConnectAttempt& attempt);
    bool hasOpenAttempts() const;
    void connectTimedOut();
    void sendToServer();
    void pumpFromOrigin();
    // The origin's end, every byte before it passed: the client's too.
    void passOriginEnd();
    bool originReadEnded(ssize_t result);
    void finishIfDone();
    void discardRefusedRequest();
    void clientEndedSending();
    // For a later request: once the earlier answers have reached the client,
    // the refusal (or without a status, the close) follows; nothing more of
    // the client's is read or passed on.
    void stopAfterEarlierAnswers(std::string_view status = {}, std::string_view body = {});
    void finishStopIfDue();
    void settleProtocolSwitch();
    void firstHeadTimedOut();
    void headTimedOut();
    void graceEnded();
    void headAged();
    // Whether a full proxy may end the connection now that its first request
    // has gone on (see ProxyWorker::Shedding).
    void updateShedding();
    bool isIdleBetweenRequests() const;

    void refuse(std::string_view status, std::string_view body);
    // The silence allowance after the client's end has passed.
    void originStayedSilent();
    void originFailed(int error);
    void originFailed(const std::string& description);
    void updateInterest();
    void setInterest(Endpoint& endpoint, std::uint32_t events);
    void unwatch(Endpoint& endpoint);
    void armTimer(EventLoop::TimerId& timer, EventLoop::Clock::duration delay,
                  void (ProxyPipeline::*action)() = &ProxyPipeline::cancel);
    void disarmTimer(EventLoop::TimerId& timer);
    bool isAlive() const { return phase_ != Phase::closed; }
    static int pendingSocketError(int fd);
    static bool isConnected(int fd);
    static bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

    // Counts the connection's memory with the controller. First: it goes
    // last, once everything else of the connection has been freed.
    class MemoryHold {
    public:
        explicit MemoryHold(KestroNetworkProxyController& controller);
        ~MemoryHold();
        MemoryHold(const MemoryHold&) = delete;
        MemoryHold& operator=(const MemoryHold&) = delete;

    private:
        KestroNetworkProxyController& controller_;
    };

    MemoryHold memoryHold_;
    KestroNetworkProxyController& controller_;
    ProxyWorker& worker_;
    Endpoint client_;
    Endpoint server_;
    Phase phase_ = Phase::readingHead;
    RequestStream requests_;
    ResponseStream responses_;
    // Bytes of the origin's that responses_ has looked at and that have not
    // passed into the pipe yet.
    std::size_t owed_ = 0;
    // Client bytes after a request that asked to switch protocols, held
    // until the origin has answered it.
    std::string held_;
    bool awaitingSwitch_ = false;
    struct Stop {
        std::string status; // empty: close without a refusal
        std::string body;
    };
    std::optional<Stop> stop_;
    // The origin of the first request: the only one this connection reaches.
    std::string originHost_;
    std::uint16_t originPort_ = 0;
    // Checked bytes the origin has not taken yet; the client is not read
    // while any wait.
    std::string toServer_;
    std::size_t toServerOffset_ = 0;
    bool clientReadEnded_ = false; // the client's end of stream was read
    bool clientEndSeen_ = false;   // its end was reported, read or not
    bool serverWriteShut_ = false;
    Direction down_;
    std::uint64_t bytesFromOrigin_ = 0;
    std::size_t discarded_ = 0;
    // The origin's addresses until it is connected; shared with everyone
    // who asked for its host.
    HostResolver::Addresses addresses_;
    std::size_t nextAddress_ = 0;
    std::array<ConnectAttempt, maximumConnectAttempts> connectAttempts_;
    // When the first address was tried: the oldest attempt keeps its place
    // for half the connect deadline from then (see minimumAttemptLife).
    EventLoop::Clock::time_point searchStartedAt_;
    // The error of the last attempt that failed: the client's answer when
    // every address has failed.
    int lastConnectError_ = EHOSTUNREACH;
    EventLoop::TimerId attemptTimer_ = 0;
    EventLoop::TimerId connectTimer_ = 0;
    EventLoop::Clock::time_point acceptedAt_;
    EventLoop::TimerId headTimer_ = 0;
    EventLoop::TimerId graceTimer_ = 0;
    EventLoop::TimerId ageTimer_ = 0;
    EventLoop::TimerId silenceTimer_ = 0;
    EventLoop::TimerId lingerTimer_ = 0;
};

} // namespace wendar
