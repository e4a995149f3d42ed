#include "services/networkproxy/ProxyWorker.h"

#include "services/networkproxy/KestroNetworkProxyController.h"
#include "services/networkproxy/ProxyPipeline.h"

#include <unistd.h>

namespace wendar {

ProxyWorker::ProxyWorker(KestroNetworkProxyController& controller)
    : controller_(controller), loop_(std::make_unique<EventLoop>()), readBuffer_(ProxyPipeline::maximumHeadSize) {}

ProxyWorker::~ProxyWorker() { stop(); }

void ProxyWorker::stop() { loop_->stop(); }

void ProxyWorker::adopt(std::vector<int> clientFds) {
    loop_->post([this, clientFds = std::move(clientFds)] {
        for (int clientFd : clientFds) {
            auto pipeline = std::make_shared<ProxyPipeline>(clientFd, controller_, *this);
            activeConnections_.emplace(pipeline.get(), pipeline);
            pipeline->start();
        }
    });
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
        done();
    });
}

void ProxyWorker::removeConnection(ProxyPipeline& pipeline) {
    auto found = activeConnections_.find(&pipeline);
    if (found == activeConnections_.end()) {
        return;
    }
    loop_->keepUntilRoundEnds(std::move(found->second));
    activeConnections_.erase(found);
    controller_.connectionEnded();
}

} // namespace wendar
