#include "services/networkproxy/ProxyWorker.h"

#include "services/networkproxy/KestroNetworkProxyController.h"
#include "services/networkproxy/ProxyPipeline.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace wendar {

namespace {

// Accepts per readiness report before this worker's connections get their turn.
constexpr int acceptsPerEvent = 4;

} // namespace

// The listener in this worker's loop. Its events may still be handled in the
// round in which it was let go; it then has no listener and does nothing.
class ProxyWorker::ListenerWatch : public EventLoop::Watcher {
public:
    ListenerWatch(ProxyWorker& worker, std::shared_ptr<ProxyListener> listener)
        : worker_(worker), listener_(std::move(listener)) {}
    void handleEvents(std::uint32_t) override {
        if (listener_) {
            worker_.acceptWaitingConnections();
        }
    }
    ProxyListener* listener() const { return listener_.get(); }
    void release() { listener_.reset(); }

private:
    ProxyWorker& worker_;
    std::shared_ptr<ProxyListener> listener_;
};

ProxyWorker::ProxyWorker(KestroNetworkProxyController& controller, std::size_t index)
    : controller_(controller), index_(index), loop_(std::make_unique<EventLoop>()), readBuffer_(ProxyPipeline::maximumHeadSize) {}

ProxyWorker::~ProxyWorker() {
    stop();
    if (waitingFd_ >= 0) {
        close(waitingFd_);
    }
}

void ProxyWorker::stop() { loop_->stop(); }

void ProxyWorker::listenOn(std::shared_ptr<ProxyListener> listener) {
    loop_->post([this, listener = std::move(listener)]() mutable {
        if (listenerWatch_) {
            unwatchListener();
            listenerWatch_->release();
            loop_->keepUntilRoundEnds(std::move(listenerWatch_));
        }
        if (listener) {
            listenerWatch_ = std::make_shared<ListenerWatch>(*this, std::move(listener));
            watchListener();
        }
    });
}

void ProxyWorker::resumeAccepting() {
    loop_->post([this] {
        if (waitingFd_ >= 0 && !admit(std::exchange(waitingFd_, -1))) {
            return;
        }
        watchListener();
    });
}

// EPOLLEXCLUSIVE: a new connection wakes one of the waiting workers (or a
// few), not every one of them.
void ProxyWorker::watchListener() {
    if (listenerWatch_ && !watchingListener_) {
        watchingListener_ = loop_->watch(listenerWatch_->listener()->fd(), EPOLLIN | EPOLLEXCLUSIVE,
                                         listenerWatch_.get()) == 0;
    }
}

void ProxyWorker::unwatchListener() {
    if (listenerWatch_ && watchingListener_) {
        loop_->unwatch(listenerWatch_->listener()->fd());
        watchingListener_ = false;
    }
}

void ProxyWorker::acceptWaitingConnections() {
    ProxyListener& listener = *listenerWatch_->listener();
    for (int i = 0; i < acceptsPerEvent; ++i) {
        int failure = 0;
        int clientFd = listener.acceptOne(failure);
        if (clientFd < 0) {
            if (failure != 0) {
                unwatchListener(); // it would be reported again without end
                controller_.listenerFailed(listener.generation(), failure);
            }
            return;
        }
        if (!admit(clientFd)) {
            return;
        }
    }
}

// Full: a connection that holds a place without a request makes room for the
// new one. Without such a connection here, the new one waits unread (each
// worker keeps at most one so), this worker stops accepting, so that further
// newcomers wait in the listener's queue, and another worker's connection
// goes if it may.
bool ProxyWorker::admit(int clientFd) {
    // One that has sent nothing goes first, wherever it is.
    if (controller_.admitConnection() || shedOne(Shedding::silent) ||
        (controller_.silentConnections() == 0 && shedOne())) {
        auto pipeline = std::make_shared<ProxyPipeline>(clientFd, controller_, *this);
        activeConnections_.emplace(pipeline.get(), pipeline);
        pipeline->start();
        return true;
    }
    controller_.connectionEnded(); // not counted while it waits
    waitingFd_ = clientFd;
    unwatchListener();
    controller_.waitForRoom();
    controller_.shedElsewhere(index_);
    return false;
}

void ProxyWorker::cancelAll(std::function<void()> done) {
    loop_->post([this, done = std::move(done)] {
        std::vector<std::shared_ptr<ProxyPipeline>> pipelines;
        for (auto& [key, pipeline] : activeConnections_) {
            pipelines.push_back(pipeline);
        }
        for (auto& pipeline : pipelines) {
            pipeline->cancel();
        }
        if (waitingFd_ >= 0) {
            close(std::exchange(waitingFd_, -1));
        }
        done();
    });
}

void ProxyWorker::setShedding(ProxyPipeline& pipeline, Shedding shedding) {
    auto found = sheddingOf_.find(&pipeline);
    if (found != sheddingOf_.end()) {
        if (found->second.first == shedding) {
            return;
        }
        sheddable_[std::size_t(found->second.first)].erase(found->second.second);
        if (found->second.first == Shedding::silent) {
            --controller_.silentConnections();
        }
        sheddingOf_.erase(found);
    }
    if (shedding == Shedding::silent) {
        ++controller_.silentConnections();
    }
    if (shedding != Shedding::never) {
        auto& list = sheddable_[std::size_t(shedding)];
        sheddingOf_.emplace(&pipeline, std::make_pair(shedding, list.insert(list.end(), &pipeline)));
    }
    // A newcomer that found nothing to shed waits until a connection ends;
    // one that may go now makes room for it.
    if (shedding != Shedding::never && controller_.isWaitingForRoom() && !shedPosted_) {
        shedPosted_ = true;
        loop_->post([this] {
            shedPosted_ = false;
            if (controller_.isWaitingForRoom()) {
                shedOne();
            }
        });
    }
}

bool ProxyWorker::shedOne(Shedding upTo) {
    int looks = 0;
    for (std::size_t kind = 0; kind <= std::size_t(upTo); ++kind) {
        auto& list = sheddable_[kind];
        if (kind == std::size_t(Shedding::clientEnded)) {
            // Asked oldest first, a few at a time; one whose client is still
            // there goes to the back, so that the next look starts with another.
            for (std::size_t asked = 0, count = std::min<std::size_t>(list.size(), 8); asked < count;
                 ++asked) {
                std::shared_ptr<ProxyPipeline> oldest = activeConnections_.at(list.front());
                if (oldest->clientHasGone()) {
                    oldest->cancel();
                    return true;
                }
                list.splice(list.end(), list, list.begin());
            }
            continue;
        }
        while (!list.empty()) {
            std::shared_ptr<ProxyPipeline> oldest = activeConnections_.at(list.front());
            const bool mayHaveSent =
                kind == std::size_t(Shedding::silent) || kind == std::size_t(Shedding::idle);
            // A connection that looks silent (or idle) may have sent a head
            // since the last round: it is read first, and goes on as a
            // request if it has.
            if (mayHaveSent && looks++ < 8 && !oldest->readWaitingBytes()) {
                if (oldest->hasEnded()) {
                    return true; // the client had closed it
                }
                continue; // it is no longer silent
            }
            oldest->cancel();
            return true;
        }
    }
    return false;
}

void ProxyWorker::removeConnection(ProxyPipeline& pipeline) {
    setShedding(pipeline, Shedding::never);
    auto found = activeConnections_.find(&pipeline);
    if (found == activeConnections_.end()) {
        return;
    }
    loop_->keepUntilRoundEnds(std::move(found->second));
    activeConnections_.erase(found);
    controller_.connectionEnded();
}

} // namespace wendar
