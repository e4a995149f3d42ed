#include "services/networkproxy/KestroNetworkProxyController.h"

#include "services/networkproxy/KestroNetworkProxyError.h"
#include "services/networkproxy/ProxyPipeline.h"
#include "services/networkproxy/RequestParser.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <cstring>

namespace wendar {

namespace {

// Accepts per readiness report before other connections get their turn.
constexpr int acceptsPerEvent = 64;

bool isPassingAcceptError(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM || error == ENETDOWN ||
           error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
           error == EOPNOTSUPP || error == ENETUNREACH;
}

} // namespace

// The listening socket on the event loop. It is bound to 127.0.0.1 only:
// the proxy serves programs of this machine, and a listener on every
// interface would let anyone on the network who learns a token reach the
// user's servers through it.
class KestroNetworkProxyController::Listener : public EventLoop::Watcher {
public:
    Listener(KestroNetworkProxyController& controller, std::uint64_t generation)
        : controller_(controller), generation_(generation) {}
    ~Listener() override {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (spare_ >= 0) {
            close(spare_);
        }
    }

    // Returns 0 or the errno value of the step that failed.
    int open() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return errno;
        }
        int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, SOMAXCONN) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return errno;
        }
        port_ = ntohs(address.sin_port);
        // Held back for the moment the process runs out of descriptors.
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return 0;
    }

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    std::uint64_t generation() const { return generation_; }

    void handleEvents(std::uint32_t) override {
        std::vector<int> accepted;
        acceptSome(accepted);
        if (!accepted.empty()) {
            controller_.handleNewConnections(accepted);
        }
    }

private:
    void acceptSome(std::vector<int>& accepted) {
        const std::size_t cap = controller_.limits().maximumConnections;
        const std::size_t room = cap - std::min(cap, controller_.activeConnectionCount());
        for (int i = 0; i < acceptsPerEvent && accepted.size() < room; ++i) {
            int client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client >= 0) {
                int yes = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                accepted.push_back(client);
                continue;
            }
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            if (isPassingAcceptError(error)) {
                continue;
            }
            if ((error == EMFILE || error == ENFILE) && spare_ >= 0) {
                // Out of descriptors: take the waiting connection with the
                // spare one and close it, rather than leave it to be reported
                // again without end.
                close(spare_);
                int dropped = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0) {
                    close(dropped);
                }
                spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            if (error == ENOBUFS || error == ENOMEM || error == EMFILE || error == ENFILE) {
                return; // the next round tries again
            }
            controller_.handleListenerFailure(generation_, error);
            return;
        }
    }

    KestroNetworkProxyController& controller_;
    std::uint64_t generation_;
    int fd_ = -1;
    int spare_ = -1;
    std::uint16_t port_ = 0;
};

namespace {

// A connection holds at most its two sockets and the two ends of a pipe.
std::size_t connectionsForDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 4096;
    }
    const rlim_t spare = 64;
    return std::clamp<std::size_t>(limit.rlim_cur > spare ? (limit.rlim_cur - spare) / 4 : 0, 16, 4096);
}

} // namespace

KestroNetworkProxyController::KestroNetworkProxyController() : KestroNetworkProxyController(Limits{}) {}

KestroNetworkProxyController::KestroNetworkProxyController(Limits limits)
    : limits_(limits), loop_(std::make_unique<EventLoop>()) {
    if (limits_.maximumConnections == 0) {
        limits_.maximumConnections = connectionsForDescriptorLimit();
    }
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.push_back(std::make_unique<ProxyWorker>(*this));
    }
}

KestroNetworkProxyController::~KestroNetworkProxyController() {
    // Nothing runs on the loops any more while the members go.
    loop_->stop();
    for (auto& worker : workers_) {
        worker->stop();
    }
}

void KestroNetworkProxyController::start(StartReply reply) {
    std::unique_lock lock(stateMutex_);
    if (listeningPort_) {
        std::uint16_t port = *listeningPort_;
        lock.unlock();
        reply(port, std::nullopt);
        return;
    }
    pendingStartReplies_.push_back(std::move(reply));
    if (!isStarting_) {
        isStarting_ = true;
        std::uint64_t generation = ++listenerGeneration_;
        loop_->post([this, generation] { startListener(generation); });
    }
}

void KestroNetworkProxyController::startListener(std::uint64_t generation) {
    {
        std::lock_guard lock(stateMutex_);
        if (generation != listenerGeneration_) {
            return; // shut down before the listener was made
        }
    }
    auto listener = std::make_unique<Listener>(*this, generation);
    if (int error = listener->open(); error != 0) {
        failStart(generation, KestroNetworkProxyError::failedToStartListener(std::strerror(error)));
        return;
    }
    if (int error = loop_->watch(listener->fd(), acceptingPaused_ ? 0 : EPOLLIN, listener.get()); error != 0) {
        failStart(generation, KestroNetworkProxyError::listenerFailed(std::strerror(error)));
        return;
    }
    std::vector<StartReply> replies;
    {
        std::lock_guard lock(stateMutex_);
        if (generation != listenerGeneration_) {
            return; // shut down meanwhile: the listener closes here
        }
        listeningPort_ = listener->port();
        isStarting_ = false;
        replies.swap(pendingStartReplies_);
    }
    std::uint16_t port = listener->port();
    stopListener();
    listener_ = std::move(listener);
    for (auto& reply : replies) {
        reply(port, std::nullopt);
    }
}

// Every waiting start gets port 0 and the error; the next start tries anew.
void KestroNetworkProxyController::failStart(std::uint64_t generation, const ipc::IpcError& error) {
    std::vector<StartReply> replies;
    {
        std::lock_guard lock(stateMutex_);
        if (generation != listenerGeneration_) {
            return;
        }
        isStarting_ = false;
        replies.swap(pendingStartReplies_);
    }
    for (auto& reply : replies) {
        reply(0, error);
    }
}

// A listener that fails after it was ready is dropped together with its
// port, so that the next start makes a new one instead of answering a port
// that nobody listens on any more.
void KestroNetworkProxyController::handleListenerFailure(std::uint64_t generation, int) {
    {
        std::lock_guard lock(stateMutex_);
        if (generation == listenerGeneration_) {
            listeningPort_.reset();
        }
    }
    if (listener_ && listener_->generation() == generation) {
        stopListener();
    }
}

void KestroNetworkProxyController::stopListener() {
    if (listener_) {
        loop_->unwatch(listener_->fd());
        // Its events of this round may still be waiting to be handled.
        loop_->keepUntilRoundEnds(std::shared_ptr<Listener>(std::move(listener_)));
    }
}

// One hand-over per worker for all the connections of one round of accepts:
// a worker woken once serves several.
void KestroNetworkProxyController::handleNewConnections(const std::vector<int>& clientFds) {
    std::vector<std::vector<int>> shares(workers_.size());
    for (int fd : clientFds) {
        shares[nextWorker_++ % workers_.size()].push_back(fd);
    }
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (!shares[i].empty()) {
            workers_[i]->adopt(std::move(shares[i]));
        }
    }
    std::size_t count = activeCount_ += clientFds.size();
    for (std::size_t peak = peakSinceTrim_; count > peak && !peakSinceTrim_.compare_exchange_weak(peak, count);) {
    }
    if (count >= limits_.maximumConnections) {
        pauseAccepting(true);
    }
}

// Beyond the cap, new connections wait in the listener's queue.
void KestroNetworkProxyController::pauseAccepting(bool paused) {
    if (paused == acceptingPaused_) {
        return;
    }
    acceptingPaused_ = paused;
    waitingForRoom_ = paused;
    if (listener_) {
        loop_->change(listener_->fd(), paused ? 0 : EPOLLIN, listener_.get());
    }
}

void KestroNetworkProxyController::connectionEnded() {
    std::size_t remaining = --activeCount_;
    if (waitingForRoom_ && remaining < limits_.maximumConnections) {
        loop_->post([this] {
            if (acceptingPaused_ && activeCount_ < limits_.maximumConnections) {
                pauseAccepting(false);
            }
        });
    }
    // Heads held by many connections at once leave the heap large and
    // fragmented; once most of them have gone, the memory goes back to the
    // system. Ordinary numbers of connections never pay for it.
    std::size_t peak = peakSinceTrim_;
    if (peak >= 256 && remaining <= peak / 4 && peakSinceTrim_.compare_exchange_strong(peak, remaining)) {
        trimWhenIdle_ = true;
        malloc_trim(0);
    } else if (remaining == 0 && trimWhenIdle_.exchange(false)) {
        // What the last of them held after the trim above goes back too.
        malloc_trim(0);
    }
}

void KestroNetworkProxyController::shutdown(std::function<void()> done) {
    std::vector<StartReply> replies;
    {
        std::lock_guard lock(stateMutex_);
        ++listenerGeneration_;
        listeningPort_.reset();
        if (isStarting_) {
            isStarting_ = false;
            replies.swap(pendingStartReplies_);
        }
    }
    // A start still waiting would otherwise never be answered.
    for (auto& reply : replies) {
        reply(0, KestroNetworkProxyError::listenerFailed("The proxy was shut down before its listener was ready."));
    }
    loop_->post([this, done = std::move(done)]() mutable {
        stopListener();
        // Every worker ends its connections, then the last one tells. The
        // listener closes when this round of events ends; a caller told
        // earlier could still connect to its port.
        auto remaining = std::make_shared<std::atomic<std::size_t>>(workers_.size());
        auto finished = std::make_shared<std::function<void()>>(std::move(done));
        for (auto& worker : workers_) {
            worker->cancelAll([this, remaining, finished] {
                if (--*remaining == 0) {
                    loop_->post(std::move(*finished));
                }
            });
        }
    });
}

void KestroNetworkProxyController::registerOrigin(std::uint32_t id, const std::string& token,
                                                  const std::string& scheme, const std::string& host,
                                                  std::uint16_t port) {
    AllowedOrigin origin{RequestParser::lowercased(scheme), RequestParser::normalizedHost(host), port};
    std::unique_lock lock(registryMutex_);
    if (auto old = registrationById_.find(id); old != registrationById_.end()) {
        withdraw(old->second);
    }
    registrationById_[id] = Registration{token, origin};
    ++allowedOriginsByToken_[token][origin];
}

void KestroNetworkProxyController::unregisterOrigin(std::uint32_t id) {
    std::unique_lock lock(registryMutex_);
    auto old = registrationById_.find(id);
    if (old == registrationById_.end()) {
        return;
    }
    withdraw(old->second);
    registrationById_.erase(old);
}

// The origin stays allowed for the token while another id still registers
// it; a token left without origins leaves the registry.
void KestroNetworkProxyController::withdraw(const Registration& registration) {
    auto set = allowedOriginsByToken_.find(registration.token);
    if (set == allowedOriginsByToken_.end()) {
        return;
    }
    if (auto entry = set->second.find(registration.origin); entry != set->second.end() && --entry->second == 0) {
        set->second.erase(entry);
    }
    if (set->second.empty()) {
        allowedOriginsByToken_.erase(set);
    }
}

bool KestroNetworkProxyController::isOriginAllowed(const std::string& token, const std::string& scheme,
                                                   const std::string& host, std::uint16_t port) const {
    if (token.empty()) {
        return false; // an empty token would admit any client that sends an empty header
    }
    AllowedOrigin origin{RequestParser::lowercased(scheme), RequestParser::normalizedHost(host), port};
    std::shared_lock lock(registryMutex_);
    auto set = allowedOriginsByToken_.find(token);
    return set != allowedOriginsByToken_.end() && set->second.count(origin) != 0;
}

} // namespace wendar
