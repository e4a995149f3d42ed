/*
 * Every load reports notKestroframe, and the window and plugin calls do nothing. The only state is
 * the outside hand-off's two descriptors, which the view closes on shutdown, on a later hand-off
 * and on destruction.
 */
#include "kestroframe/KestroframeView.h"

#include "shared/KestroNetworkProxyProtocol.h"
#include "platform/ipc/RemoteService.h"

#include <unistd.h>

namespace wendar {

Task<KestroframeViewLoadResult> KestroframeView::loadKestroframeContent(std::string, std::optional<KestroframeCacheContext>,
                                                                        bool) {
    co_return KestroframeViewLoadResult::notKestroframe;
}

void KestroframeView::updateWindowActivationState(bool) {}

void KestroframeView::updateWindowVisibility(bool) {}

void KestroframeView::cleanupPlugin() {}

KestroframeView::~KestroframeView() { closeExternalConnections(); }

Task<void> KestroframeView::shutdownKestroContent() {
    closeExternalConnections();
    co_return;
}

// The outside client's content reaches its servers through the network proxy.
Task<uint16_t> KestroframeView::prepareExternalKestroContent(std::optional<std::string>) {
    namespace P = KestroNetworkProxyProtocol;
    ipc::RemoteService proxy(P::serviceName, P::interface);
    // The port is the reply's first value, narrowed from 32 bits to 16.
    ipc::Values reply = co_await proxy.call(P::start, {});
    co_return static_cast<uint16_t>(reply.at(0).asInt32());
}

// The view owns both descriptors from here on.
Task<void> KestroframeView::completeExternalKestroContent(int infrastructureSocketFD, int pluginSocketFD) {
    // Descriptors from an earlier hand-off are closed first, so replacing them leaks neither.
    closeExternalConnections();
    infrastructureSocketFD_ = infrastructureSocketFD;
    pluginSocketFD_ = pluginSocketFD;
    co_return;
}

void KestroframeView::closeExternalConnections() {
    for (int* fd : {&infrastructureSocketFD_, &pluginSocketFD_}) {
        // Resetting to -1 makes a second call, such as shutdown followed by the destructor, close
        // nothing twice.
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

} // namespace wendar
