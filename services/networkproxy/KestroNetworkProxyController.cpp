#include "services/networkproxy/KestroNetworkProxyController.h"

#include "platform/values/UnicodeText.h"

#include "services/networkproxy/KestroNetworkProxyError.h"
#include "services/networkproxy/ProxyListener.h"
#include "services/networkproxy/ProxyPipeline.h"
#include "services/networkproxy/RequestParser.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <cstring>

namespace wendar {

namespace {

// A connection holds at most ProxyPipeline::maximumDescriptors: its two
// sockets and the two ends of a pipe, or while it connects its client's socket
// and one for each attempt.
std::size_t connectionsForDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 4096;
    }
    const rlim_t spare = 64;
    const rlim_t each = ProxyPipeline::maximumDescriptors;
    return std::clamp<std::size_t>(limit.rlim_cur > spare ? (limit.rlim_cur - spare) / each : 0, 16, 4096);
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
        workers_.push_back(std::make_unique<ProxyWorker>(*this, i));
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
    if (listeningPort_ && publishedListener_->isListening()) {
        std::uint16_t port = *listeningPort_;
        lock.unlock();
        reply(port, std::nullopt);
        return;
    }
    // A listener that failed may not have been noticed by a worker yet; its
    // port is never answered.
    listeningPort_.reset();
    publishedListener_.reset();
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
    auto listener = std::make_shared<ProxyListener>(generation);
    if (int error = listener->open(); error != 0) {
        failStart(generation, KestroNetworkProxyError::failedToStartListener(std::strerror(error)));
        return;
    }
    {
        std::lock_guard lock(stateMutex_);
        if (generation != listenerGeneration_) {
            return; // shut down meanwhile: the listener closes here
        }
    }
    std::uint16_t port = listener->port();
    // Clients that connect before the workers watch it wait in its queue.
    listener_ = std::move(listener);
    for (auto& worker : workers_) {
        worker->listenOn(listener_);
    }
    // The port is published only once every start that waited has its
    // answer, so that starts are answered in the order they came, also those
    // that come while the answers run.
    while (true) {
        std::vector<StartReply> replies;
        {
            std::lock_guard lock(stateMutex_);
            if (generation != listenerGeneration_) {
                return; // shut down meanwhile; it answered the starts left
            }
            if (pendingStartReplies_.empty()) {
                listeningPort_ = port;
                publishedListener_ = listener_;
                isStarting_ = false;
                return;
            }
            replies.swap(pendingStartReplies_);
        }
        for (auto& reply : replies) {
            reply(port, std::nullopt);
        }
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
void KestroNetworkProxyController::listenerFailed(std::uint64_t generation, int) {
    loop_->post([this, generation] {
        {
            std::lock_guard lock(stateMutex_);
            if (generation == listenerGeneration_) {
                listeningPort_.reset();
                publishedListener_.reset();
            }
        }
        if (listener_ && listener_->generation() == generation) {
            stopListener();
        }
    });
}

// The workers let it go; it closes with the last of them.
void KestroNetworkProxyController::stopListener() {
    if (listener_) {
        listener_.reset();
        for (auto& worker : workers_) {
            worker->listenOn(nullptr);
        }
    }
}

bool KestroNetworkProxyController::admitConnection() {
    return ++activeCount_ <= limits_.maximumConnections;
}

// A worker found the proxy full and stopped accepting. Set before the count
// is looked at again: either this sees the room that a connection ending at
// the same time made, or that connection's end sees the flag.
void KestroNetworkProxyController::waitForRoom() {
    waitingForRoom_ = true;
    if (activeCount_ < limits_.maximumConnections && waitingForRoom_.exchange(false)) {
        resumeAccepting();
    }
}

void KestroNetworkProxyController::shedElsewhere(std::size_t fromWorker) { askToShed(fromWorker, 1, true); }

// Each worker asks the next one only if it had nothing to shed itself: one
// round over the others for a connection that has sent nothing, then one
// over all for any that may go.
void KestroNetworkProxyController::askToShed(std::size_t fromWorker, std::size_t step, bool silentOnly) {
    std::size_t count = workers_.size();
    if (silentOnly && step >= count) {
        silentOnly = false;
        step = 1;
    }
    if (step > count) {
        return;
    }
    std::size_t worker = (fromWorker + step) % count;
    workers_[worker]->loop().post([this, fromWorker, step, silentOnly, worker] {
        auto upTo = silentOnly ? ProxyWorker::Shedding::silent : ProxyWorker::Shedding::headUnderWay;
        if (!workers_[worker]->shedOne(upTo)) {
            askToShed(fromWorker, step + 1, silentOnly);
        }
    });
}

void KestroNetworkProxyController::resumeAccepting() {
    for (auto& worker : workers_) {
        worker->resumeAccepting();
    }
}

void KestroNetworkProxyController::connectionEnded() {
    // Before the count: whoever sees no connection left sees this end too.
    lastConnectionEnd_ = EventLoop::Clock::now().time_since_epoch().count();
    std::size_t remaining = --activeCount_;
    if (remaining < limits_.maximumConnections && waitingForRoom_.exchange(false)) {
        resumeAccepting();
    }
}

void KestroNetworkProxyController::connectionMemoryTaken() {
    std::size_t count = ++connectionsHoldingMemory_;
    for (std::size_t peak = peakSinceTrim_;
         count > peak && !peakSinceTrim_.compare_exchange_weak(peak, count);) {
    }
}

void KestroNetworkProxyController::connectionMemoryFreed() {
    std::size_t remaining = --connectionsHoldingMemory_;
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

std::chrono::milliseconds KestroNetworkProxyController::idleTime() const {
    if (activeCount_ > 0) {
        return std::chrono::milliseconds(0);
    }
    auto lastEnd = EventLoop::Clock::time_point(EventLoop::Clock::duration(lastConnectionEnd_.load()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(EventLoop::Clock::now() - lastEnd);
}

void KestroNetworkProxyController::shutdown(std::function<void()> done) {
    std::vector<StartReply> replies;
    {
        std::lock_guard lock(stateMutex_);
        ++listenerGeneration_;
        listeningPort_.reset();
        publishedListener_.reset();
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
        // Every worker lets the listener go and ends its connections, then
        // the last one tells; the listener is closed by then.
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
    AllowedOrigin origin{asciiLowercased(scheme), RequestParser::normalizedHost(host), port};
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
    AllowedOrigin origin{asciiLowercased(scheme), RequestParser::normalizedHost(host), port};
    std::shared_lock lock(registryMutex_);
    auto set = allowedOriginsByToken_.find(token);
    return set != allowedOriginsByToken_.end() && set->second.count(origin) != 0;
}

} // namespace wendar
