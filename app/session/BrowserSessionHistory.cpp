// The per-server port history as the session uses it (PortForwards keeps it and
// its storage): recording uses, favicons and titles, removal, tagging with the
// announcing backend, and the lookups.

#include "app/session/BrowserSession.h"

#include "kestroframe/KestroframeCacheManager.h"

namespace wendar {

// The key comes straight from PortForwards.
std::string BrowserSession::portForwardHistoryKey() const { return portForwards_.historyKey(); }

void BrowserSession::recordPortForwardHistory(const RemoteEndpoint& endpoint, int32_t localPort) {
    // The use is recorded together with the backend that announced the endpoint, if any. recordUse
    // returns the entries it pushed out of the history, and each one's cached bundles for that
    // host and port on this server are deleted.
    const std::vector<PortForwardHistoryEntry> dropped =
        portForwards_.recordUse(endpoint, localPort, backendIdentifier(endpoint), currentDate());
    for (const PortForwardHistoryEntry& gone : dropped) {
        KestroframeCacheManager::shared().removeBundles(gone.endpoint.host, gone.endpoint.port, serverID_);
    }
}

void BrowserSession::setHistoryFavicon(const RemoteEndpoint& forEndpoint, std::vector<uint8_t> data,
                                       FaviconSource source) {
    // Start pages are refreshed only when setFavicon reports that the stored entry changed;
    // setHistoryTitle follows the same rule.
    if (portForwards_.setFavicon(forEndpoint, std::move(data), source)) {
        updateAllStartPages();
    }
}

void BrowserSession::setHistoryTitle(const RemoteEndpoint& forEndpoint, std::optional<std::string> title,
                                     TitleSource source) {
    if (portForwards_.setTitle(forEndpoint, title, source)) {
        updateAllStartPages();
    }
}

std::optional<int32_t> BrowserSession::historyLocalPort(const RemoteEndpoint& forEndpoint) const {
    return portForwards_.historyLocalPort(forEndpoint);
}

void BrowserSession::removeHistoryEntry(const RemoteEndpoint& forEndpoint) {
    // A live forward of the endpoint is stopped before the entry goes. When removeEntry finds no
    // entry, the forward stays stopped, but no refresh or cache removal follows.
    portForwards_.clearPending(forEndpoint);
    if (auto mapping = portMappings().find(forEndpoint); mapping != portMappings().end()) {
        stopPortForwarding(mapping->second);
    }
    if (!portForwards_.removeEntry(forEndpoint)) {
        return;
    }
    updateAllStartPages();
    KestroframeCacheManager::shared().removeBundles(forEndpoint.host, forEndpoint.port, serverID_);
}

void BrowserSession::setHistoryBackendIdentifier(const RemoteEndpoint& forEndpoint,
                                                 const std::string& backendIdentifier) {
    portForwards_.setBackendIdentifier(forEndpoint, backendIdentifier);
}

std::optional<std::string> BrowserSession::backendIdentifier(const RemoteEndpoint& forEndpoint) const {
    // Linear search over every backend's apps; if two backends announce the same endpoint, the
    // first in map iteration order is returned.
    for (const auto& [identifier, apps] : hostedAppsByBackend_) {
        for (const HostedWebApp& app : apps) {
            if (app.endpoint == forEndpoint) {
                return identifier;
            }
        }
    }
    return std::nullopt;
}

} // namespace wendar
