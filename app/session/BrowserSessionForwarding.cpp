// Live port forwards: registration, stop, automatic forwards and the resumption
// of saved forwards after a login.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"

namespace wendar {

void BrowserSession::registerPortForward(const RemoteEndpoint& endpoint, int32_t localPort) {
    // An older forward of the same endpoint stays open (a tab may still show it)
    // and stays tracked through its reverse entry until it is stopped.
    portForwards_.addMapping(endpoint, localPort);
    recordPortForwardHistory(endpoint, localPort);
    updateAllStartPages();
}

void BrowserSession::stopPortForwarding(int32_t localPort) {
    const std::optional<RemoteEndpoint> endpoint = portForwards_.removeMapping(localPort);
    startStopTask(localPort);
    if (endpoint) {
        portForwards_.clearPending(*endpoint);
    }
    updateAllStartPages();
}

Task<void> BrowserSession::autoForwardEndpoint(RemoteEndpoint endpoint, std::optional<int32_t> preferredLocalPort,
                                               PersistentPortForwardKind kind) {
    auto self = shared_from_this();
    if (portMappings().count(endpoint) || portForwards_.isPending(endpoint) ||
        !isPersistentPortForward(endpoint, kind)) {
        co_return;
    }
    portForwards_.setPending(endpoint);
    try {
        PortForwardingResult result = co_await setupPortForwarding(endpoint, preferredLocalPort);
        if (isPersistentPortForward(endpoint, kind)) {
            registerPortForward(result.endpoint, result.localPort);
        } else {
            startStopTask(result.localPort);
        }
    } catch (...) {
        log("Failed to auto-forward " + endpoint.description() + ": " + describeError(std::current_exception()));
    }
    portForwards_.clearPending(endpoint);
}

void BrowserSession::startStopTask(int32_t localPort) {
    spawn([](std::shared_ptr<BrowserSession> self, int32_t port) -> Task<void> {
        try {
            co_await self->sendStopPortForwardRequest(port);
            self->logSession("Stopped port forwarding on port " + std::to_string(port));
        } catch (...) {
            self->logSession("Failed to stop port forwarding on port " + std::to_string(port) + ": " +
                             describeError(std::current_exception()));
        }
    }(shared_from_this(), localPort));
}

bool BrowserSession::isPersistentPortForward(const RemoteEndpoint& endpoint, PersistentPortForwardKind kind) const {
    if (kind == PersistentPortForwardKind::hosted) {
        return backendIdentifier(endpoint).has_value();
    }
    return portForwards_.isInHistory(endpoint);
}

std::vector<BrowserSession::ForwardedPortPair> BrowserSession::forwardedPortPairs() const {
    std::vector<ForwardedPortPair> pairs;
    pairs.reserve(portMappings().size());
    for (const auto& [endpoint, local] : portMappings()) {
        pairs.push_back(ForwardedPortPair{local, endpoint});
    }
    return pairs;
}

Task<void> BrowserSession::resumeSavedPortForwards() {
    auto self = shared_from_this();
    // The list as it is now; every step checks again whether its entry is still wanted.
    std::vector<PortForwardHistoryEntry> saved = portForwardHistory();
    for (const PortForwardHistoryEntry& entry : saved) {
        if (entry.backendIdentifier) {
            continue; // forwarded when its backend announces the app
        }
        co_await autoForwardEndpoint(entry.endpoint, entry.localPort, PersistentPortForwardKind::history);
    }
}

} // namespace wendar
