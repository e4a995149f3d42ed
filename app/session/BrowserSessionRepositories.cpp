// The session's backend catalogue (BackendCatalogue reads it): new repositories,
// reloads, the statuses of the definitions read, and the reinstall of local
// packages that changed.

#include "app/session/BrowserSession.h"

#include <cmath>
#include <filesystem>

namespace wendar {

namespace {

// The path with "." dropped and ".." applied on the text, as a file URL's
// standardized path.
std::string standardizedPath(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

} // namespace

void BrowserSession::setRepositoryURLs(std::vector<URL> urls) {
    catalogue_.setRepositoryURLs(std::move(urls));
    backendStatusByIdentifier_.clear();
    hostedAppsByBackend_.clear();
    portForwards_.clearAllPending();
    updateAllStartPages();
    spawn([](std::weak_ptr<BrowserSession> weak) -> Task<void> {
        if (auto self = weak.lock()) {
            co_await self->loadBackendDefinitions();
            self->refreshAllBackendStatuses();
        }
    }(weak_from_this()));
}

void BrowserSession::reloadBackendRepositories(std::optional<URL> changedRepositoryURL, bool installUpdates) {
    spawn([](std::weak_ptr<BrowserSession> weak, std::optional<URL> changed, bool installUpdates) -> Task<void> {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        const std::map<std::string, AppBackendStatus> previous = self->backendStatusByIdentifier_;
        co_await self->loadBackendDefinitions();
        self->refreshAllBackendStatuses();
        if (!installUpdates) {
            co_return;
        }
        if (changed) {
            self->installRepositoryUpdates(*changed, previous);
        } else {
            for (const URL& url : std::vector<URL>(self->repositoryURLs())) {
                self->installRepositoryUpdates(url, previous);
            }
        }
    }(weak_from_this(), std::move(changedRepositoryURL), installUpdates));
}

Task<void> BrowserSession::loadBackendDefinitions() {
    const std::vector<URL> urls = repositoryURLs();
    if (urls.empty()) {
        co_return;
    }
    auto self = shared_from_this();
    BackendCatalogue::Contents contents = co_await BackendCatalogue::read(
        urls, services_.processes, [self](const std::string& line) { self->log(line); });
    applyBackendDefinitions(std::move(contents));
}

void BrowserSession::applyBackendDefinitions(BackendCatalogue::Contents contents) {
    catalogue_.apply(std::move(contents));
    std::map<std::string, AppBackendStatus> statuses;
    for (const auto& [identifier, definition] : backendDefinitions()) {
        AppBackendStatus status;
        status.identifier = identifier;
        status.displayName = definition.displayName;
        status.state = AppBackendStatus::State::notInstalled();
        if (auto previous = backendStatusByIdentifier_.find(identifier); previous != backendStatusByIdentifier_.end()) {
            status.state = previous->second.state;
            status.remoteRepositoryTimestampMillis = previous->second.remoteRepositoryTimestampMillis;
        }
        const double seconds = std::max(0.0, timeIntervalSince1970(definition.addedAt));
        status.localRepositoryTimestampMillis = int64_t(std::floor(seconds * 1000));
        statuses.emplace(identifier, std::move(status));
    }
    backendStatusByIdentifier_ = std::move(statuses);
    updateAllStartPages();
    refreshAllBackendStatuses();
}

void BrowserSession::installRepositoryUpdates(const URL& location,
                                              const std::map<std::string, AppBackendStatus>& previous) {
    std::string prefix = standardizedPath(location.path());
    if (!prefix.ends_with("/")) {
        prefix += "/";
    }
    std::vector<std::pair<std::string, bool>> installs;
    for (const auto& [identifier, definition] : backendDefinitions()) {
        if (!definition.packageURL.isFileURL() || !standardizedPath(definition.packageURL.path()).starts_with(prefix)) {
            continue;
        }
        auto current = backendStatusByIdentifier_.find(identifier);
        if (current != backendStatusByIdentifier_.end()) {
            const AppBackendStatus& status = current->second;
            const auto stateCase = status.state.stateCase();
            const bool changed = (status.localRepositoryTimestampMillis && status.remoteRepositoryTimestampMillis &&
                                  *status.localRepositoryTimestampMillis != *status.remoteRepositoryTimestampMillis) ||
                                 (status.localRepositoryTimestampMillis && !status.remoteRepositoryTimestampMillis);
            if (stateCase != AppBackendStatus::State::Case::notInstalled &&
                stateCase != AppBackendStatus::State::Case::unknown && !changed) {
                continue;
            }
        }
        bool restart = false;
        auto before = previous.find(identifier);
        const AppBackendStatus* basis = before != previous.end() ? &before->second
                                        : current != backendStatusByIdentifier_.end() ? &current->second
                                                                                      : nullptr;
        if (basis) {
            const auto stateCase = basis->state.stateCase();
            restart = stateCase == AppBackendStatus::State::Case::running ||
                      stateCase == AppBackendStatus::State::Case::starting;
        }
        installs.emplace_back(identifier, restart);
    }
    for (const auto& [identifier, restart] : installs) {
        installBackend(identifier, restart);
    }
}

} // namespace wendar
