#include "kestroframe/KestroframeView.h"

#include <unistd.h>

namespace wendar {

Task<KestroframeViewLoadResult> KestroframeView::loadKestroframeContent(std::string, std::optional<KestroframeCacheContext>,
                                                                        bool) {
    co_return KestroframeViewLoadResult::notKestroframe;
}

void KestroframeView::updateWindowActivationState(bool) {}

void KestroframeView::updateWindowVisibility(bool) {}

void KestroframeView::cleanupPlugin() {}

Task<void> KestroframeView::shutdownKestroContent() { co_return; }

Task<uint16_t> KestroframeView::prepareExternalKestroContent(std::optional<std::string>) {
    throw KestroframeUnavailableError();
    co_return 0;
}

// The view owns both descriptors from here on; with nothing to host it closes them.
Task<void> KestroframeView::completeExternalKestroContent(int infrastructureSocketFD, int pluginSocketFD) {
    if (infrastructureSocketFD >= 0) {
        ::close(infrastructureSocketFD);
    }
    if (pluginSocketFD >= 0) {
        ::close(pluginSocketFD);
    }
    co_return;
}

} // namespace wendar
