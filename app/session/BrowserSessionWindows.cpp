// The windows that show the session and the pushes of session state into them.

#include "app/session/BrowserSession.h"

#include "app/content/BrowserContentView.h"
#include "app/startpage/BackendLogsView.h"
#include "app/startpage/StartPageView.h"
#include "app/window/BrowserWindowController.h"
#include "platform/values/UnicodeText.h"

#include <algorithm>

namespace wendar {

namespace {

std::vector<std::shared_ptr<BrowserWindowController>>
liveControllers(const std::vector<std::weak_ptr<BrowserWindowController>>& entries) {
    std::vector<std::shared_ptr<BrowserWindowController>> live;
    for (const auto& entry : entries) {
        if (auto controller = entry.lock()) {
            live.push_back(std::move(controller));
        }
    }
    return live;
}

} // namespace

void BrowserSession::addWindowController(const std::shared_ptr<BrowserWindowController>& controller) {
    std::erase_if(windowControllers_, [](const auto& entry) { return entry.expired(); });
    windowControllers_.push_back(controller);
    logSession("Window added, count now: " + std::to_string(windowControllers_.size()));
}

bool BrowserSession::removeWindowController(const std::shared_ptr<BrowserWindowController>& controller) {
    std::erase_if(windowControllers_, [&](const auto& entry) {
        auto live = entry.lock();
        return !live || live == controller;
    });
    logSession("Window removed, count now: " + std::to_string(windowControllers_.size()));
    if (windowControllers_.empty()) {
        tearDown(false);
        return true;
    }
    return false;
}

BrowserSession::AppBackendStatus BrowserSession::sessionAgentStatusEntry() const {
    AppBackendStatus entry;
    entry.identifier = "kestroagent";
    entry.displayName = "kestroagent";
    entry.state = kestroAgentConnected_ ? AppBackendStatus::State::running(0) : AppBackendStatus::State::unknown();
    return entry;
}

void BrowserSession::updateAllStartPages() {
    const std::vector<ForwardedPortPair> pairs = forwardedPortPairs();
    const std::vector<PortForwardHistoryEntry> history = portForwardHistory_;
    const std::vector<AppBackendStatus> statuses = currentBackendStatuses();
    std::vector<AppBackendStatus> logStatuses = currentBackendStatuses();
    logStatuses.insert(logStatuses.begin(), sessionAgentStatusEntry());
    const auto apps = hostedAppsByBackend_;
    const std::vector<BackendSectionModel> sections = currentBackendSections();

    if (!apps.empty()) {
        std::string keys;
        for (const auto& [identifier, list] : apps) { // a std::map: ascending already
            keys += (keys.empty() ? "\"" : ", \"") + identifier + "\"";
        }
        log("updateAllStartPages hostedApps keys: [" + keys + "]");
    }

    for (const auto& controller : liveControllers(windowControllers_)) {
        BrowserContentView* contentView = controller->contentView();
        if (!contentView) {
            continue;
        }
        contentView->cachedStartPagePorts = pairs;
        contentView->cachedPortHistory = history;
        contentView->cachedBackendStatuses = statuses;
        contentView->cachedBackendLogStatuses = logStatuses;
        contentView->cachedHostedApps = apps;
        contentView->cachedBackendSections = sections;
        contentView->cachedStartPageIsLoading = false;
        if (StartPageView* startPage = contentView->startPageView) {
            startPage->forwardedPorts = pairs;
            startPage->historyEntries = history;
            startPage->backendSections = sections;
            startPage->hostedAppsByBackend = apps;
            startPage->isLoading = false;
            startPage->rebuildPortRows();
            startPage->rebuildContent();
        }
        if (BackendLogsView* logsPage = contentView->backendLogsView) {
            logsPage->updateBackendLogs(logStatuses, contentView->cachedBackendLogs);
        }
    }
}

void BrowserSession::updateAllBackendLogViews() {
    std::vector<BackendLogsSnapshot> snapshots;
    for (const auto& [identifier, snapshot] : backendLogSnapshots_) {
        snapshots.push_back(snapshot);
    }
    std::stable_sort(snapshots.begin(), snapshots.end(), [](const auto& a, const auto& b) {
        return lowercased(a.identifier) < lowercased(b.identifier);
    });
    std::vector<AppBackendStatus> logStatuses = currentBackendStatuses();
    logStatuses.insert(logStatuses.begin(), sessionAgentStatusEntry());

    for (const auto& controller : liveControllers(windowControllers_)) {
        if (BrowserContentView* contentView = controller->contentView()) {
            contentView->updateCachedBackendLogs(logStatuses, snapshots);
        }
    }
}

void BrowserSession::agentStateDidChange() {
    const KestroAgentState state = kestroAgentState_;
    for (const auto& controller : liveControllers(windowControllers_)) {
        BrowserContentView* contentView = controller->contentView();
        if (!contentView) {
            continue;
        }
        contentView->cachedKestroAgentState = state;
        StartPageView* startPage = contentView->startPageView;
        if (startPage && !(startPage->kestroAgentState == state)) {
            startPage->kestroAgentState = state;
            startPage->rebuildContent();
        }
    }
}

void BrowserSession::showBackendInstallFailedAlert(const std::string& backendIdentifier, const std::string& log) {
    presentBackendAlert(backendIdentifier, log, BackendAlert::installFailed);
}

void BrowserSession::showBackendStartFailedAlert(const std::string& backendIdentifier, const std::string& message) {
    presentBackendAlert(backendIdentifier, message, BackendAlert::startFailed);
}

void BrowserSession::presentBackendAlert(const std::string& backendIdentifier, const std::string& text,
                                         BackendAlert alert) {
    std::string name = backendIdentifier;
    if (auto definition = backendDefinitions_.find(backendIdentifier); definition != backendDefinitions_.end()) {
        name = definition->second.displayName;
    } else if (auto status = backendStatusByIdentifier_.find(backendIdentifier);
               status != backendStatusByIdentifier_.end()) {
        name = status->second.displayName;
    }
    auto controllers = liveControllers(windowControllers_);
    if (controllers.empty()) {
        return;
    }
    auto chosen = std::find_if(controllers.begin(), controllers.end(), [](const auto& c) { return c->isKeyWindow(); });
    const auto& controller = chosen != controllers.end() ? *chosen : controllers.front();
    if (alert == BackendAlert::installFailed) {
        controller->showInstallFailureAlert(name, text, backendIdentifier);
    } else {
        controller->showStartFailureAlert(name, text, backendIdentifier);
    }
}

} // namespace wendar
