// The windows that show the session and the pushes of session state into them.

#include "app/session/BrowserSession.h"

#include "app/session/BrowserSessionContentView.h"
#include "app/session/BrowserSessionLogsPage.h"
#include "app/session/BrowserSessionSnapshot.h"
#include "app/session/BrowserSessionStartPage.h"
#include "app/session/BrowserSessionWindow.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/UnicodeText.h"

#include <algorithm>
#include <utility>

namespace wendar {

// Locks each weak entry and keeps only windows that still exist, in the order they were added;
// dead entries stay in windowControllers_ until the next add or remove prunes them.
std::vector<std::shared_ptr<BrowserSessionWindow>> BrowserSession::liveWindows() const {
    std::vector<std::shared_ptr<BrowserSessionWindow>> live;
    for (const auto& entry : windowControllers_) {
        if (auto controller = entry.lock()) {
            live.push_back(std::move(controller));
        }
    }
    return live;
}

std::shared_ptr<BrowserSessionWindow> BrowserSession::alertWindow() const {
    auto controllers = liveWindows();
    if (controllers.empty()) {
        return nullptr;
    }
    // The key window wins; with none focused, the first live window in add order gets the alert.
    auto key = std::find_if(controllers.begin(), controllers.end(), [](const auto& c) { return c->isKeyWindow(); });
    return key != controllers.end() ? *key : controllers.front();
}

void BrowserSession::addWindowController(const std::shared_ptr<BrowserSessionWindow>& controller) {
    // Prunes dead entries first so the logged count is of live windows; the same controller added
    // twice is held twice.
    std::erase_if(windowControllers_, [](const auto& entry) { return entry.expired(); });
    windowControllers_.push_back(controller);
    logSession("Window added, count now: " + std::to_string(windowControllers_.size()));
}

bool BrowserSession::removeWindowController(const std::shared_ptr<BrowserSessionWindow>& controller) {
    // Drops every entry for this controller, duplicates included, along with any that already
    // expired.
    std::erase_if(windowControllers_, [&](const auto& entry) {
        auto live = entry.lock();
        return !live || live == controller;
    });
    logSession("Window removed, count now: " + std::to_string(windowControllers_.size()));
    // The last window leaving ends the session; true tells the caller the session was torn down.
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
    // The agent row on the logs page reflects only whether the agent link is open: running when
    // open, unknown otherwise.
    entry.state = agentLink_.isOpen() ? AppBackendStatus::State::running(0) : AppBackendStatus::State::unknown();
    return entry;
}

// Agent lines arrive in bursts and each may change what the pages show: at most
// one push of a kind goes out per turn of the main loop. The first change of a
// turn is pushed at once; later ones in the same turn are folded into one more
// push at the next turn, so a burst costs two rebuilds, not one per line.
void BrowserSession::pushCoalesced(CoalescedPush BrowserSession::*state, void (BrowserSession::*push)()) {
    // state and push are member pointers, so the same coalescing serves the start page push and
    // the log view push, each with its own flags.
    CoalescedPush& coalesced = this->*state;
    if (coalesced.pushedThisTurn) {
        coalesced.pending = true;
        return;
    }
    coalesced.pushedThisTurn = true;
    // Queued before the push runs, so it fires on a later main loop turn. Example: three changes
    // in one turn push once and mark pending twice. The queued block clears pushedThisTurn, sees
    // pending, and calls back in, which pushes again and queues one more check. A session
    // destroyed meanwhile is skipped through the weak reference.
    DispatchQueue::main().async([weak = weak_from_this(), state, push] {
        if (auto self = weak.lock()) {
            CoalescedPush& next = (*self).*state;
            next.pushedThisTurn = false;
            if (std::exchange(next.pending, false)) {
                self->pushCoalesced(state, push);
            }
        }
    });
    (this->*push)();
}

void BrowserSession::updateAllStartPages() {
    pushCoalesced(&BrowserSession::startPagesPush_, &BrowserSession::pushStartPages);
}

void BrowserSession::updateAllBackendLogViews() {
    pushCoalesced(&BrowserSession::backendLogViewsPush_, &BrowserSession::pushBackendLogViews);
}

void BrowserSession::pushStartPages() {
    const std::vector<ForwardedPortPair> pairs = forwardedPortPairs();
    const std::vector<PortForwardHistoryEntry> history = portForwardHistory();
    const std::vector<AppBackendStatus> statuses = currentBackendStatuses();
    // A second, mutable copy of the statuses, with the agent entry placed first for the logs page.
    std::vector<AppBackendStatus> logStatuses = currentBackendStatuses();
    logStatuses.insert(logStatuses.begin(), sessionAgentStatusEntry());
    const auto apps = hostedAppsByBackend_;
    const std::vector<BackendSectionModel> sections = currentBackendSections();

    // Logged only when some backend hosts apps, as a quoted comma list such as ["a", "b"].
    if (!apps.empty()) {
        std::string keys;
        for (const auto& [identifier, list] : apps) { // a std::map: ascending already
            keys += (keys.empty() ? "\"" : ", \"") + identifier + "\"";
        }
        log("updateAllStartPages hostedApps keys: [" + keys + "]");
    }

    // Builds a fresh snapshot from a copy of the current one, so backendLogs and kestroAgentState
    // carry over and any snapshot already handed out stays unchanged.
    auto next = std::make_shared<BrowserSessionSnapshot>(*snapshot_);
    next->startPagePorts = pairs;
    next->portHistory = history;
    next->backendStatuses = statuses;
    next->backendLogStatuses = logStatuses;
    next->hostedApps = apps;
    next->backendSections = sections;
    next->startPageIsLoading = false;
    snapshot_ = next;

    for (const auto& controller : liveWindows()) {
        BrowserSessionContentView* contentView = controller->contentView();
        if (!contentView) {
            continue;
        }
        // Data is written first because writing redraws nothing; the two rebuilds then read it,
        // port rows before the whole content.
        if (BrowserSessionStartPage* startPage = contentView->startPageView()) {
            startPage->forwardedPorts = pairs;
            startPage->historyEntries = history;
            startPage->backendSections = sections;
            startPage->hostedAppsByBackend = apps;
            startPage->isLoading = false;
            startPage->rebuildPortRows();
            startPage->rebuildContent();
        }
        if (BrowserSessionLogsPage* logsPage = contentView->backendLogsView()) {
            // The logs page gets the new statuses with the log snapshots from the last log push,
            // which this push leaves as they were.
            logsPage->updateBackendLogs(logStatuses, snapshot_->backendLogs);
        }
    }
}

void BrowserSession::pushBackendLogViews() {
    // In the reader's order of the identifiers, one key per identifier.
    std::vector<std::pair<std::string, const BackendLogsSnapshot*>> keyed;
    // Pairs each snapshot with its sort key by pointer; the pointers into backendLogSnapshots_ are
    // used only within this call.
    for (const auto& [identifier, snapshot] : backendLogSnapshots_) {
        keyed.emplace_back(localizedCaseInsensitiveSortKey(identifier), &snapshot);
    }
    // Stable, so identifiers with equal keys keep the order in which backendLogSnapshots_ yields
    // them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<BackendLogsSnapshot> snapshots;
    snapshots.reserve(keyed.size());
    for (const auto& [key, snapshot] : keyed) {
        snapshots.push_back(*snapshot);
    }
    std::vector<AppBackendStatus> logStatuses = currentBackendStatuses();
    logStatuses.insert(logStatuses.begin(), sessionAgentStatusEntry());
    // Only the log fields are replaced; the start page fields and agent state of the current
    // snapshot carry over.
    auto next = std::make_shared<BrowserSessionSnapshot>(*snapshot_);
    next->backendLogStatuses = std::move(logStatuses);
    next->backendLogs = std::move(snapshots);
    snapshot_ = next;

    for (const auto& controller : liveWindows()) {
        // Every window with a content view gets the logs, whatever page it shows; windows without
        // one are skipped.
        if (BrowserSessionContentView* contentView = controller->contentView()) {
            contentView->updateCachedBackendLogs(next->backendLogStatuses, next->backendLogs);
        }
    }
}

void BrowserSession::agentStateDidChange() {
    const KestroAgentState state = kestroAgentState_;
    auto next = std::make_shared<BrowserSessionSnapshot>(*snapshot_);
    next->kestroAgentState = state;
    snapshot_ = next;
    for (const auto& controller : liveWindows()) {
        BrowserSessionContentView* contentView = controller->contentView();
        if (!contentView) {
            continue;
        }
        BrowserSessionStartPage* startPage = contentView->startPageView();
        // Only start pages whose stored state differs are rebuilt, so a repeated state costs no
        // redraw; the test is written with == alone.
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
    // The shown name falls back from the catalogue's display name, to the status entry's display
    // name, to the bare identifier.
    std::string name = backendIdentifier;
    if (auto definition = catalogue_.definitions().find(backendIdentifier); definition != catalogue_.definitions().end()) {
        name = definition->second.displayName;
    } else if (auto status = backendStatusByIdentifier_.find(backendIdentifier);
               status != backendStatusByIdentifier_.end()) {
        name = status->second.displayName;
    }
    auto controller = alertWindow();
    // With no live window the alert is dropped, not queued.
    if (!controller) {
        return;
    }
    if (alert == BackendAlert::installFailed) {
        controller->showInstallFailureAlert(name, text, backendIdentifier);
    } else {
        controller->showStartFailureAlert(name, text, backendIdentifier);
    }
}

} // namespace wendar
