// The per-server port history: stored form, recording uses, favicons and titles,
// removal, tagging with the announcing backend, and the lookups.

#include "app/session/BrowserSession.h"

#include "kestroframe/KestroframeCacheManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/values/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace wendar {

namespace {

bool sameEndpoint(const BrowserSession::RemoteEndpoint& a, const BrowserSession::RemoteEndpoint& b) {
    return a.host == b.host && a.port == b.port;
}

} // namespace

std::string BrowserSession::portForwardHistoryKey() const { return "PortForwardHistory_" + serverID_; }

void BrowserSession::loadPortForwardHistory() {
    portForwardHistory_.clear();
    std::optional<Bytes> stored = UserDefaults::standard().data(portForwardHistoryKey());
    if (!stored) {
        return;
    }
    std::vector<PortForwardHistoryEntry> entries;
    try {
        nlohmann::json array = nlohmann::json::parse(stored->begin(), stored->end());
        if (!array.is_array()) {
            throw std::runtime_error("the stored value is not an array");
        }
        for (const nlohmann::json& element : array) {
            entries.push_back(PortForwardHistoryEntry::fromJSON(element));
        }
    } catch (const std::exception& error) {
        // The stored value stays as it is; only a newly recorded use replaces it.
        log(std::string("Failed to decode port forward history: ") + error.what());
        return;
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.lastUsed > b.lastUsed; });
    portForwardHistory_ = std::move(entries);
}

void BrowserSession::savePortForwardHistory() {
    nlohmann::json array = nlohmann::json::array();
    try {
        for (const PortForwardHistoryEntry& entry : portForwardHistory_) {
            array.push_back(entry.toJSON());
        }
        std::string text = array.dump();
        UserDefaults::standard().set(Bytes(text.begin(), text.end()), portForwardHistoryKey());
    } catch (const std::exception&) {
        // Nothing is stored when the history cannot be encoded.
    }
}

void BrowserSession::recordPortForwardHistory(const RemoteEndpoint& endpoint, int32_t localPort) {
    const Date now = currentDate();
    const std::optional<std::string> backend = backendIdentifier(endpoint);

    auto existing = std::find_if(portForwardHistory_.begin(), portForwardHistory_.end(),
                                 [&](const auto& entry) { return sameEndpoint(entry.endpoint, endpoint); });
    PortForwardHistoryEntry entry;
    if (existing != portForwardHistory_.end()) {
        entry = *existing;
        portForwardHistory_.erase(existing);
        entry.localPort = localPort;
        entry.lastUsed = now;
        if (backend) {
            entry.backendIdentifier = backend;
        }
    } else {
        entry.endpoint = endpoint;
        entry.localPort = localPort;
        entry.lastUsed = now;
        entry.backendIdentifier = backend;
    }
    portForwardHistory_.insert(portForwardHistory_.begin(), std::move(entry));

    if (portForwardHistory_.size() > size_t(portHistoryLimit_)) {
        std::vector<PortForwardHistoryEntry> dropped(portForwardHistory_.begin() + portHistoryLimit_,
                                                     portForwardHistory_.end());
        portForwardHistory_.resize(size_t(portHistoryLimit_));
        for (const PortForwardHistoryEntry& gone : dropped) {
            KestroframeCacheManager::shared().removeBundles(gone.endpoint.host, gone.endpoint.port, serverID_);
        }
    }
    savePortForwardHistory();
}

void BrowserSession::setHistoryFavicon(const RemoteEndpoint& forEndpoint, std::vector<uint8_t> data,
                                       FaviconSource source) {
    auto entry = std::find_if(portForwardHistory_.begin(), portForwardHistory_.end(),
                              [&](const auto& e) { return sameEndpoint(e.endpoint, forEndpoint); });
    if (entry == portForwardHistory_.end()) {
        return;
    }
    // A favicon from the address bar never replaces one from the start page.
    if (source == FaviconSource::addressBar && entry->faviconSource == FaviconSource::startPage) {
        return;
    }
    entry->faviconData = std::move(data);
    entry->faviconSource = source;
    savePortForwardHistory();
    updateAllStartPages();
}

void BrowserSession::setHistoryTitle(const RemoteEndpoint& forEndpoint, std::optional<std::string> title,
                                     TitleSource source) {
    auto entry = std::find_if(portForwardHistory_.begin(), portForwardHistory_.end(),
                              [&](const auto& e) { return sameEndpoint(e.endpoint, forEndpoint); });
    if (entry == portForwardHistory_.end()) {
        return;
    }
    const std::string trimmed = title ? trimmingWhitespaceAndNewlines(*title) : std::string();
    if (source == TitleSource::user) {
        if (!trimmed.empty()) {
            entry->title = trimmed;
            entry->titleSource = TitleSource::user;
        } else {
            // Page titles apply again afterwards.
            entry->title.reset();
            entry->titleSource.reset();
        }
    } else {
        if (trimmed.empty() || entry->titleSource == TitleSource::user ||
            (source == TitleSource::addressBar && entry->titleSource == TitleSource::startPage)) {
            return;
        }
        entry->title = trimmed;
        entry->titleSource = source;
    }
    savePortForwardHistory();
    updateAllStartPages();
}

std::optional<int32_t> BrowserSession::historyLocalPort(const RemoteEndpoint& forEndpoint) const {
    for (const PortForwardHistoryEntry& entry : portForwardHistory_) {
        if (sameEndpoint(entry.endpoint, forEndpoint)) {
            return entry.localPort;
        }
    }
    return std::nullopt;
}

void BrowserSession::removeHistoryEntry(const RemoteEndpoint& forEndpoint) {
    pendingAutoPortForwardEndpoints_.erase(forEndpoint);
    if (auto mapping = portMappings_.find(forEndpoint); mapping != portMappings_.end()) {
        stopPortForwarding(mapping->second);
    }
    auto entry = std::find_if(portForwardHistory_.begin(), portForwardHistory_.end(),
                              [&](const auto& e) { return sameEndpoint(e.endpoint, forEndpoint); });
    if (entry == portForwardHistory_.end()) {
        return;
    }
    portForwardHistory_.erase(entry);
    savePortForwardHistory();
    updateAllStartPages();
    KestroframeCacheManager::shared().removeBundles(forEndpoint.host, forEndpoint.port, serverID_);
}

void BrowserSession::setHistoryBackendIdentifier(const RemoteEndpoint& forEndpoint,
                                                 const std::string& backendIdentifier) {
    bool changed = false;
    for (PortForwardHistoryEntry& entry : portForwardHistory_) {
        if (sameEndpoint(entry.endpoint, forEndpoint) && entry.backendIdentifier != backendIdentifier) {
            entry.backendIdentifier = backendIdentifier;
            changed = true;
        }
    }
    if (changed) {
        savePortForwardHistory();
    }
}

std::optional<std::string> BrowserSession::backendIdentifier(const RemoteEndpoint& forEndpoint) const {
    for (const auto& [identifier, apps] : hostedAppsByBackend_) {
        for (const HostedWebApp& app : apps) {
            if (sameEndpoint(app.endpoint, forEndpoint)) {
                return identifier;
            }
        }
    }
    return std::nullopt;
}

} // namespace wendar
