// The agent and backend half of the session, as far as the connection and the
// login need it. The agent channel, deployment and the backend catalogue build
// on these entry points.

#include "app/session/BrowserSession.h"

namespace wendar {

void BrowserSession::refreshAllBackendStatuses() {}

void BrowserSession::unsubscribeAllBackendLogs() {}

void BrowserSession::setRepositoryURLs(std::vector<URL> urls) { repositoryURLs_ = std::move(urls); }

Task<void> BrowserSession::loadBackendDefinitions() { co_return; }

// --- What the agent's lines reach. Until the backend lifecycle, the logs and the
// hosted apps are built, a report only records the backend's state, so that the
// pages have something to show; the rest does nothing yet.

void BrowserSession::updateBackendStatus(const std::string& identifier, AppBackendStatus::State state,
                                         std::optional<int64_t> remoteRepositoryTimestampMillis) {
    AppBackendStatus status;
    status.identifier = identifier;
    status.displayName = identifier;
    auto previous = backendStatusByIdentifier_.find(identifier);
    if (auto definition = backendDefinitions_.find(identifier); definition != backendDefinitions_.end()) {
        status.displayName = definition->second.displayName;
    } else if (previous != backendStatusByIdentifier_.end()) {
        status.displayName = previous->second.displayName;
        status.localRepositoryTimestampMillis = previous->second.localRepositoryTimestampMillis;
    }
    if (state.stateCase() != AppBackendStatus::State::Case::notInstalled) {
        status.remoteRepositoryTimestampMillis = remoteRepositoryTimestampMillis;
        if (!remoteRepositoryTimestampMillis && previous != backendStatusByIdentifier_.end()) {
            status.remoteRepositoryTimestampMillis = previous->second.remoteRepositoryTimestampMillis;
        }
    }
    status.state = std::move(state);
    if (previous != backendStatusByIdentifier_.end() && previous->second == status) {
        return;
    }
    backendStatusByIdentifier_[identifier] = std::move(status);
    updateAllStartPages();
}

void BrowserSession::startBackend(const std::string&) {}

void BrowserSession::handleLogsMessage(const std::string&) {}

void BrowserSession::handleLogsAppendMessage(const std::string&) {}

void BrowserSession::handleLogsResetMessage(const std::string&) {}

void BrowserSession::handleLogsErrorMessage(const std::string&) {}

void BrowserSession::handleAppAddMessage(const std::string&) {}

void BrowserSession::handleAppRemoveMessage(const std::string&) {}

void BrowserSession::handleAppClearMessage(const std::string&) {}

std::vector<BrowserSession::AppBackendStatus> BrowserSession::currentBackendStatuses() const { return {}; }

std::vector<BrowserSession::BackendSectionModel> BrowserSession::currentBackendSections() const { return {}; }

} // namespace wendar
