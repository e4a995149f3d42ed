#pragma once

#include "platform/ipc/IpcError.h"
#include "services/networkproxy/EventLoop.h"
#include "services/networkproxy/HostResolver.h"
#include "services/networkproxy/ProxyListener.h"
#include "services/networkproxy/ProxyWorker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace wendar {

// The one proxy of the service process: its TCP listener on 127.0.0.1 with a
// port the system chooses, the registry of origins that each token may reach,
// and one ProxyPipeline per accepted client connection.
//
// The public operations may be called from any thread. The listener is made
// and let go on the controller's event loop thread; several workers (one
// event loop thread each) wait on it and accept from it directly. The start
// state and the registry are guarded by locks, so a registration that has
// returned is seen by every origin check after it.
class KestroNetworkProxyController {
public:
    struct AllowedOrigin {
        std::string scheme; // lower-case
        std::string host;   // lower-case, an IPv6 literal without brackets
        std::uint16_t port = 0;

        bool operator==(const AllowedOrigin&) const = default;
        auto operator<=>(const AllowedOrigin&) const = default;
    };

    // What one client may hold, and for how long.
    struct Limits {
        // From the connection (or the first byte of a later head) to the end
        // of the head.
        std::chrono::milliseconds headDeadline{30'000};
        // From the connection to its first byte: a client sends its head as
        // soon as it has connected, and a connection that says nothing only
        // holds a place.
        std::chrono::milliseconds firstByteDeadline{5'000};
        // From the connection until it counts as one that has sent nothing:
        // before, a full proxy does not shed it (its first bytes may be on
        // their way).
        std::chrono::milliseconds firstByteGrace{1'000};
        // After the client has ended its sending side (or closed), until the
        // origin sends something; while the origin is connected to, the
        // connect deadline holds instead, and this counts from the connection.
        // A client still there then gets a 504, as when no address accepts.
        std::chrono::milliseconds silentOriginAfterClientEnd{30'000};
        // After a refusal, until the client has closed.
        std::chrono::milliseconds refusalLinger{2'000};
        // From the first attempt to connect to the origin until one of its
        // addresses has accepted; then the client gets a 504. A busy origin
        // whose SYNs are dropped is sent them again after 1, 3, 7 and 15 s.
        std::chrono::milliseconds connectDeadline{30'000};
        // From the connection until its first head, under way, may be shed to
        // make room: a client that writes its head in pieces is not pushed
        // out between them by one that keeps opening connections.
        std::chrono::milliseconds headSheddingAge{2'000};
        // Connections served at once; 0 takes a share of the descriptor limit.
        // Beyond it, a new connection takes the place of one that holds a
        // place without a request going on (see ProxyWorker::Shedding); only
        // when there is none, new connections wait in the listener's queue.
        std::size_t maximumConnections = 0;
    };

    // Called exactly once with the port, or with port 0 and the error.
    using StartReply = std::function<void(std::uint16_t port, std::optional<ipc::IpcError> error)>;

    KestroNetworkProxyController();
    explicit KestroNetworkProxyController(Limits limits);
    ~KestroNetworkProxyController();
    KestroNetworkProxyController(const KestroNetworkProxyController&) = delete;
    KestroNetworkProxyController& operator=(const KestroNetworkProxyController&) = delete;

    // Answers at once when the listener is ready; otherwise when the
    // listener, created once for all waiting starts, is ready or has failed.
    void start(StartReply reply);
    // The change is in effect when these return.
    void registerOrigin(std::uint32_t id, const std::string& token, const std::string& scheme,
                        const std::string& host, std::uint16_t port);
    void unregisterOrigin(std::uint32_t id);
    // Closes the listener and ends every proxied connection, then calls done
    // (on the event loop thread). Starts still waiting fail. Registrations stay.
    void shutdown(std::function<void()> done);

    // Whether the (non-empty) token may reach the origin; scheme and host in
    // any letter case.
    bool isOriginAllowed(const std::string& token, const std::string& scheme, const std::string& host,
                         std::uint16_t port) const;

    const Limits& limits() const { return limits_; }
    // From any thread.
    std::size_t activeConnectionCount() const { return activeCount_; }
    // From any thread: how long no proxied connection has been open (since
    // the controller was made, or the last one ended); zero while one is.
    std::chrono::milliseconds idleTime() const;

    // The listener's loop.
    EventLoop& loop() { return *loop_; }
    // For the pipelines, from any worker.
    HostResolver& resolver() { return resolver_; }
    // For the workers: an accepted connection counts from here on; false when
    // it is one beyond the cap. connectionEnded() gives it back.
    bool admitConnection();
    void connectionEnded();
    // For the pipelines: what a connection holds counts from its pipeline's
    // making until everything of it has been freed, which can be a while after
    // the connection ended (its worker keeps it until the round of its loop
    // ends, or a task still holds it). Memory goes back to the system by this
    // count, once the heap has been given back what it held.
    void connectionMemoryTaken();
    void connectionMemoryFreed();
    // For a worker that stopped accepting because the cap was reached: every
    // worker accepts again once there is room.
    void waitForRoom();
    // Whether a worker waits for room now; from any thread.
    bool isWaitingForRoom() const { return waitingForRoom_; }
    // For a worker that is full and has no connection of its own to shed
    // (or none that has sent nothing, while another worker has one): the
    // workers are asked in turn, first for one that has sent nothing, then
    // for any that may go, until one of them sheds one.
    void shedElsewhere(std::size_t fromWorker);
    // Connections of every worker that have sent nothing for a moment; from
    // any thread.
    std::atomic<std::size_t>& silentConnections() { return silentConnections_; }
    void listenerFailed(std::uint64_t generation, int error);

private:
    void startListener(std::uint64_t generation);
    void failStart(std::uint64_t generation, const ipc::IpcError& error);
    void stopListener();
    void resumeAccepting();
    void askToShed(std::size_t fromWorker, std::size_t step, bool silentOnly);

    Limits limits_;
    // First of the rest: it is freed last. Its thread is stopped before anything else goes.
    std::unique_ptr<EventLoop> loop_;

    // The start state.
    std::mutex stateMutex_;
    std::optional<std::uint16_t> listeningPort_;
    std::shared_ptr<ProxyListener> publishedListener_; // the listener of listeningPort_
    std::vector<StartReply> pendingStartReplies_;
    bool isStarting_ = false;
    // Counts starts and shutdowns, so that a listener that comes up after a
    // shutdown, or fails after a newer one came up, changes nothing.
    std::uint64_t listenerGeneration_ = 0;

    // The registry. Each (token, origin) counts the ids that registered it,
    // so that the allowed set always follows from the remaining registrations.
    struct Registration {
        std::string token;
        AllowedOrigin origin;
    };
    // With registryMutex_ held exclusively.
    void withdraw(const Registration& registration);
    mutable std::shared_mutex registryMutex_;
    std::unordered_map<std::uint32_t, Registration> registrationById_;
    std::unordered_map<std::string, std::map<AllowedOrigin, int>> allowedOriginsByToken_;

    // On the event loop thread only.
    std::shared_ptr<ProxyListener> listener_;

    // Before the workers: their connections give their memory back as they go.
    std::atomic<std::size_t> connectionsHoldingMemory_{0};
    std::atomic<std::size_t> peakSinceTrim_{0};
    // A trim after a large peak is followed by one more once no connection is left.
    std::atomic<bool> trimWhenIdle_{false};

    std::vector<std::unique_ptr<ProxyWorker>> workers_;
    std::atomic<std::size_t> activeCount_{0};
    // When the last connection ended, as steady clock ticks.
    std::atomic<EventLoop::Clock::rep> lastConnectionEnd_{EventLoop::Clock::now().time_since_epoch().count()};
    std::atomic<bool> waitingForRoom_{false};
    std::atomic<std::size_t> silentConnections_{0};
    // Last: its threads are joined before the workers whose loops they post to go.
    HostResolver resolver_;
};

} // namespace wendar
