// The backend status table and the user's actions on backends: start, stop,
// install, update, remove, refresh, the automatic starts that wait for a
// transition to end, and the reload of pages after a backend was restarted.

#include "app/session/BrowserSession.h"

#include "app/session/BrowserSessionContentView.h"
#include "app/session/BrowserSessionWindow.h"
#include "app/session/ErrorText.h"

#include <cmath>

namespace wendar {

namespace {

using State = BrowserSession::AppBackendStatus::State;

// Gives the text that the refusals in startBackend and stopBackend log; an error shows its message
// in quotes, e.g. error(message: "disk full").
std::string stateName(const State& state) {
    switch (state.stateCase()) {
    case State::Case::running:
        return "running";
    case State::Case::error:
        return "error(message: \"" + state.message() + "\")";
    case State::Case::notInstalled:
        return "notInstalled";
    case State::Case::installing:
        return "installing";
    case State::Case::unknown:
        return "unknown";
    case State::Case::starting:
        return "starting";
    case State::Case::stopping:
        return "stopping";
    case State::Case::stopped:
        return "stopped";
    case State::Case::removing:
        return "removing";
    }
    // Reached only if the case holds a value outside the named enumerators.
    return "unknown";
}

// Milliseconds since 1970 of a repository time; before 1970 counts as 0.
int64_t millisecondsSince1970(Date date) {
    // Negative seconds become 0, and so does NaN, since std::max keeps its first argument when the
    // comparison fails; 1.2345 s gives 1234 ms because floor drops the fraction of a millisecond.
    const double seconds = std::max(0.0, timeIntervalSince1970(date));
    return int64_t(std::floor(seconds * 1000));
}

} // namespace

// Builds the new status from the catalogue's definition, or else from the previous entry. It
// stores the status only if some field differs, then redraws the start pages. On a change of state
// it settles any waiting automatic start.
void BrowserSession::updateBackendStatus(const std::string& identifier, AppBackendStatus::State state,
                                         std::optional<int64_t> remoteRepositoryTimestampMillis) {
    auto definition = catalogue_.definitions().find(identifier);
    auto previousEntry = backendStatusByIdentifier_.find(identifier);
    // Every listed backend has a status, so the rest of the table are backends
    // that only the agent named.
    if (previousEntry == backendStatusByIdentifier_.end() && definition == catalogue_.definitions().end() &&
        backendStatusByIdentifier_.size() >= catalogue_.definitions().size() + maximumUnlistedBackends) {
        // Only a new identifier that is missing from the catalogue is dropped here; entries
        // already in the table are still updated when it is full.
        log("Ignoring state of backend '" + identifier + "': too many backends");
        return;
    }
    // A copy, because the table entry is overwritten below and the old state is still compared
    // after that.
    std::optional<AppBackendStatus> previous;
    if (previousEntry != backendStatusByIdentifier_.end()) {
        previous = previousEntry->second;
    }

    AppBackendStatus status;
    status.identifier = identifier;
    // A listed backend takes its name and local time stamp from its definition. An unlisted one
    // keeps what it had, and a new unlisted one is named by its identifier and has no local time
    // stamp.
    if (definition != catalogue_.definitions().end()) {
        status.displayName = definition->second.displayName;
        status.localRepositoryTimestampMillis = millisecondsSince1970(definition->second.addedAt);
    } else {
        status.displayName = previous ? previous->displayName : identifier;
        status.localRepositoryTimestampMillis = previous ? previous->localRepositoryTimestampMillis : std::nullopt;
    }
    // notInstalled always clears the remote time stamp, because no installed copy exists. Other
    // states take the reported stamp, or keep the previous one when none is reported, as in every
    // call from this file that passes nullopt.
    if (state.stateCase() != State::Case::notInstalled) {
        status.remoteRepositoryTimestampMillis = remoteRepositoryTimestampMillis;
        if (!remoteRepositoryTimestampMillis && previous) {
            status.remoteRepositoryTimestampMillis = previous->remoteRepositoryTimestampMillis;
        }
    }
    status.state = state;
    // Equality covers all five fields, so a repeated report causes no redraw and no automatic
    // start.
    if (previous && *previous == status) {
        return;
    }
    backendStatusByIdentifier_[identifier] = status;

    // This runs for any stored change while the backend is running, even one that only moves a
    // time stamp, so a reload that failed earlier is tried again.
    if (state.stateCase() == State::Case::running && backendsNeedingReloadAfterRestart_.contains(identifier)) {
        startReloadTask(identifier);
    }
    // Start pages redraw on any field change, including one that only touches a time stamp.
    updateAllStartPages();
    // The rest reacts only to a new state.
    if (previous && previous->state == state) {
        return;
    }
    // installing, starting and stopping keep the start waiting. stopped turns it into a real
    // start. Every other state (running, error, notInstalled, unknown, removing) drops it.
    if (pendingBackendAutoStart_.contains(identifier)) {
        switch (state.stateCase()) {
        case State::Case::installing:
        case State::Case::starting:
        case State::Case::stopping:
            break;
        case State::Case::stopped:
            // The start is erased before startBackend runs, because startBackend calls back into
            // this method with starting and must not find the start still waiting.
            pendingBackendAutoStart_.erase(identifier);
            startBackend(identifier);
            break;
        default:
            pendingBackendAutoStart_.erase(identifier);
            break;
        }
    }
}

namespace {

// The failure handling of START, STOP and REMOVE: the backend shows the error.
BrowserSession::AgentCommandFailureHandler showsError(std::weak_ptr<BrowserSession> weak, std::string identifier,
                                                      void (BrowserSession::*setter)(const std::string&,
                                                                                     State,
                                                                                     std::optional<int64_t>)) {
    // The handler holds only a weak pointer, so a pending command does not keep the session alive;
    // once the session is gone, a failure has no effect.
    return [weak, identifier, setter](std::exception_ptr failure) {
        if (auto self = weak.lock()) {
            ((*self).*setter)(identifier, State::error(localizedDescription(failure)), std::nullopt);
        }
    };
}

} // namespace

// Refused for identifiers without a status and while nothing is installed or an install or removal
// is underway. Otherwise the status shows starting before START is sent, and a failed command
// turns it into an error.
void BrowserSession::startBackend(const std::string& identifier) {
    auto status = backendStatusByIdentifier_.find(identifier);
    if (status == backendStatusByIdentifier_.end()) {
        return;
    }
    switch (status->second.state.stateCase()) {
    case State::Case::notInstalled:
    case State::Case::installing:
    case State::Case::removing:
        log("Cannot start " + identifier + " while state=" + stateName(status->second.state));
        return;
    default:
        break;
    }
    updateBackendStatus(identifier, State::starting(), std::nullopt);
    sendAgentCommand("START " + identifier + "\n", "START " + identifier,
                     showsError(weak_from_this(), identifier, &BrowserSession::updateBackendStatus));
}

void BrowserSession::stopBackend(const std::string& identifier) {
    auto status = backendStatusByIdentifier_.find(identifier);
    if (status == backendStatusByIdentifier_.end()) {
        // A backend that announced apps but is in no catalogue.
        handleAppClearMessage(identifier);
        // Without a status entry there is nothing to show a failure on, so STOP goes without a
        // failure handler.
        sendAgentCommand("STOP " + identifier + "\n", "STOP " + identifier);
        return;
    }
    // An explicit stop cancels a waiting automatic start; otherwise the stopped state it causes
    // would start the backend again.
    pendingBackendAutoStart_.erase(identifier);
    switch (status->second.state.stateCase()) {
    case State::Case::running:
    case State::Case::starting:
        updateBackendStatus(identifier, State::stopping(), std::nullopt);
        sendAgentCommand("STOP " + identifier + "\n", "STOP " + identifier,
                         showsError(weak_from_this(), identifier, &BrowserSession::updateBackendStatus));
        return;
    // A stop or removal is already on its way, so no second command is sent.
    case State::Case::stopping:
    case State::Case::removing:
        return;
    default:
        log("Cannot stop " + identifier + " while state=" + stateName(status->second.state));
        return;
    }
}

// A running backend is left alone. A stopped one is started. One in transition is remembered and
// started by updateBackendStatus once it reaches stopped. Unknown identifiers and all other states
// lead to an install that restarts the backend.
void BrowserSession::startOrInstallBackend(const std::string& identifier) {
    auto status = backendStatusByIdentifier_.find(identifier);
    if (status == backendStatusByIdentifier_.end()) {
        installBackend(identifier, true);
        return;
    }
    switch (status->second.state.stateCase()) {
    case State::Case::running:
        return;
    case State::Case::stopped:
        startBackend(identifier);
        return;
    case State::Case::installing:
    case State::Case::starting:
    case State::Case::stopping:
        // The set makes repeated requests collapse into one automatic start.
        pendingBackendAutoStart_.insert(identifier);
        return;
    default:
        installBackend(identifier, true);
        return;
    }
}

void BrowserSession::updateBackend(const std::string& identifier) {
    auto status = backendStatusByIdentifier_.find(identifier);
    // The backend is restarted after the reinstall only if it was running or starting.
    const bool wasRunning = status != backendStatusByIdentifier_.end() &&
                            (status->second.state.stateCase() == State::Case::running ||
                             status->second.state.stateCase() == State::Case::starting);
    installBackend(identifier, wasRunning);
}

// The status shows removing before the command is sent. Since removing is not a waiting state,
// updateBackendStatus also drops a waiting automatic start when the state changes. The restart and
// reload bookkeeping is cleared so that no reload follows.
void BrowserSession::removeBackend(const std::string& identifier) {
    updateBackendStatus(identifier, State::removing(), std::nullopt);
    pendingBackendAutoRestartAfterInstall_.erase(identifier);
    backendsNeedingReloadAfterRestart_.erase(identifier);
    pendingReloadEndpointsByBackend_.erase(identifier);
    sendAgentCommand("REMOVE " + identifier + "\n", "REMOVE " + identifier,
                     showsError(weak_from_this(), identifier, &BrowserSession::updateBackendStatus));
}

// Only backends with a status are asked, and the command has no failure handler.
void BrowserSession::refreshBackendStatus(const std::string& identifier) {
    if (backendStatusByIdentifier_.contains(identifier)) {
        sendAgentCommand("STATUS " + identifier + "\n", "STATUS " + identifier);
    }
}

// Does nothing before the catalogue has loaded, and asks only about listed backends, never about
// ones that only the agent named.
void BrowserSession::refreshAllBackendStatuses() {
    if (!catalogue_.isLoaded()) {
        return;
    }
    for (const auto& [identifier, definition] : catalogue_.definitions()) {
        refreshBackendStatus(identifier);
    }
}

// With restart, the backend is marked for a restart and for a page reload, and the endpoints of
// its pages are captured now. Without it, all three are cleared.
void BrowserSession::installBackend(const std::string& identifier, bool restart) {
    if (restart) {
        pendingBackendAutoRestartAfterInstall_.insert(identifier);
        backendsNeedingReloadAfterRestart_.insert(identifier);
        scheduleReloadAfterRestart(identifier);
    } else {
        pendingBackendAutoRestartAfterInstall_.erase(identifier);
        backendsNeedingReloadAfterRestart_.erase(identifier);
        pendingReloadEndpointsByBackend_.erase(identifier);
    }
    installBackendOnceLoaded(identifier, restart, true);
}

// mayLoad is false on the second look, so a catalogue that stays unloaded ends the install instead
// of loading again and again.
void BrowserSession::installBackendOnceLoaded(const std::string& identifier, bool restart, bool mayLoad) {
    if (!catalogue_.isLoaded() && mayLoad) {
        // One load, then one more look: with no repository configured the
        // catalogue stays unloaded and the install ends below.
        spawn([](std::weak_ptr<BrowserSession> weak, std::string identifier, bool restart) -> Task<void> {
            if (auto self = weak.lock()) {
                co_await self->loadBackendDefinitions();
                self->installBackendOnceLoaded(identifier, restart, false);
            }
        }(weak_from_this(), identifier, restart));
        return;
    }
    auto definition = catalogue_.definitions().find(identifier);
    if (definition == catalogue_.definitions().end()) {
        // An unknown backend is only logged; its status does not change to installing.
        log("No backend definition for " + identifier);
        return;
    }
    // The status shows installing before the package is fetched.
    updateBackendStatus(identifier, State::installing(), std::nullopt);
    spawn([](std::weak_ptr<BrowserSession> weak, BackendDefinition definition) -> Task<void> {
        // The session is held for the whole install once it has begun.
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        std::exception_ptr failure;
        try {
            std::vector<uint8_t> package = co_await self->loadBackendPackage(definition);
            co_await self->sendBackendInstall(definition, std::move(package));
        } catch (...) {
            failure = std::current_exception();
        }
        // The failure handler sets the error state and shows an alert, unless the error was
        // already reported when the agent was found stopped.
        if (failure) {
            self->handleBackendInstallFailure(definition.identifier, failure);
        }
    }(weak_from_this(), definition->second));
}

// Captures the endpoints of the backend's current pages so they can be reloaded after the restart.
// Without a reload mark or without hosted apps, any old capture is dropped.
void BrowserSession::scheduleReloadAfterRestart(const std::string& identifier) {
    auto apps = hostedAppsByBackend_.find(identifier);
    if (!backendsNeedingReloadAfterRestart_.contains(identifier) || apps == hostedAppsByBackend_.end() ||
        apps->second.empty()) {
        pendingReloadEndpointsByBackend_.erase(identifier);
        return;
    }
    std::vector<RemoteEndpoint> endpoints;
    for (const HostedWebApp& app : apps->second) {
        endpoints.push_back(app.endpoint);
    }
    pendingReloadEndpointsByBackend_[identifier] = std::move(endpoints);
    startReloadTask(identifier);
}

// Waits one second and then reloads. Only a reload that reached a page clears the mark; otherwise
// the next running status tries again.
void BrowserSession::startReloadTask(const std::string& identifier) {
    spawn([](std::weak_ptr<BrowserSession> weak, std::string identifier) -> Task<void> {
        co_await sleepFor(std::chrono::milliseconds(1000));
        if (auto self = weak.lock()) {
            if (self->reloadPagesForBackend(identifier)) {
                self->backendsNeedingReloadAfterRestart_.erase(identifier);
            }
        }
    }(weak_from_this(), identifier));
}

// Prefers the endpoints captured before the restart and falls back to the apps hosted now. Returns
// false if nothing matches.
bool BrowserSession::reloadPagesForBackend(const std::string& identifier) {
    std::vector<RemoteEndpoint> endpoints;
    if (auto pending = pendingReloadEndpointsByBackend_.find(identifier);
        pending != pendingReloadEndpointsByBackend_.end()) {
        endpoints = pending->second;
    } else if (auto apps = hostedAppsByBackend_.find(identifier); apps != hostedAppsByBackend_.end()) {
        for (const HostedWebApp& app : apps->second) {
            endpoints.push_back(app.endpoint);
        }
    }
    if (endpoints.empty()) {
        return false;
    }
    // Expired window controllers are pruned before the windows are walked.
    std::erase_if(windowControllers_, [](const auto& entry) { return entry.expired(); });
    bool reloaded = false;
    for (const auto& window : liveWindows()) {
        BrowserSessionContentView* contentView = window->contentView();
        const auto shown = contentView ? contentView->remoteEndpoint() : std::nullopt;
        if (shown && std::find(endpoints.begin(), endpoints.end(), *shown) != endpoints.end()) {
            contentView->reload();
            reloaded = true;
        }
    }
    // The capture is kept until some page has actually been reloaded.
    if (reloaded) {
        pendingReloadEndpointsByBackend_.erase(identifier);
    }
    return reloaded;
}

} // namespace wendar
