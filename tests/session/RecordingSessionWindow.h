#pragma once

// A window, content view and pages for sessions under test: they implement the
// session's window interfaces and record what the session asks of them.

#include "app/session/BrowserSessionContentView.h"
#include "app/session/BrowserSessionLogsPage.h"
#include "app/session/BrowserSessionStartPage.h"
#include "app/session/BrowserSessionWindow.h"

#include <string>
#include <utility>
#include <vector>

namespace wendar::test {

class RecordingStartPage : public BrowserSessionStartPage {
public:
    // The counters start at zero, and a test checks them against their earlier value to see
    // whether a rebuild was asked for.
    void rebuildPortRows() override { portRowRebuilds++; }
    void rebuildContent() override { contentRebuilds++; }
    int portRowRebuilds = 0;
    int contentRebuilds = 0;
};

class RecordingLogsPage : public BrowserSessionLogsPage {
public:
    // Only the statuses are kept here; the snapshots are kept by the content view that forwards
    // them.
    void updateBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                           const std::vector<BackendLogsSnapshot>&) override {
        lastStatuses = statuses;
        updates++;
    }
    std::vector<BrowserSession::AppBackendStatus> lastStatuses;
    int updates = 0;
};

// Records the logs lists the session passes and passes them on as the real view does.
class RecordingContentView : public BrowserSessionContentView {
public:
    BrowserSessionStartPage* startPageView() override { return startPage; }
    BrowserSessionLogsPage* backendLogsView() override { return logsPage; }
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint() const override { return endpoint; }
    // It stores both lists first and then forwards the stored copies; with no logs page set the
    // forwarding is skipped.
    void updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                 const std::vector<BackendLogsSnapshot>& snapshots) override {
        backendLogs = snapshots;
        backendLogStatuses = statuses;
        if (logsPage) {
            logsPage->updateBackendLogs(backendLogStatuses, backendLogs);
        }
    }
    void reload() override { reloads++; }

    // Non-owning pointers that are null by default, so the page getters return null unless a test
    // or the window sets them.
    BrowserSessionStartPage* startPage = nullptr;
    BrowserSessionLogsPage* logsPage = nullptr;
    std::optional<BrowserSession::RemoteEndpoint> endpoint;
    int reloads = 0;
    std::vector<BrowserSession::AppBackendStatus> backendLogStatuses;
    std::vector<BackendLogsSnapshot> backendLogs;
};

// A window with a content view that shows both pages; it records its alerts.
class RecordingSessionWindow : public BrowserSessionWindow {
public:
    // The pointers reach members of this same object, so the pages live exactly as long as the
    // content view that refers to them.
    RecordingSessionWindow() {
        content.startPage = &startPage;
        content.logsPage = &logsPage;
    }
    BrowserSessionContentView* contentView() override { return &content; }
    bool isKeyWindow() const override { return key; }
    // Each alert becomes one "kind:name:message:id" string, so a test can compare the whole alert
    // in one expectation.
    void showStartFailureAlert(const std::string& name, const std::string& message, const std::string& id) override {
        alerts.push_back("start:" + name + ":" + message + ":" + id);
    }
    void showInstallFailureAlert(const std::string& name, const std::string& log, const std::string& id) override {
        alerts.push_back("install:" + name + ":" + log + ":" + id);
    }
    void showAgentUpdateRequiredAlert(uint32_t remoteVersion, uint32_t supportedVersion) override {
        // Kept in (remote, supported) order.
        updateRequiredAlerts.emplace_back(remoteVersion, supportedVersion);
    }
    void kestroAgentStateDidChange(const BrowserSession::KestroAgentState& state) override {
        // Every agent state is appended in the order given, so a test can check the whole sequence
        // of states.
        agentStates.push_back(state);
    }

    RecordingContentView content;
    RecordingStartPage startPage;
    RecordingLogsPage logsPage;
    // False until a test sets it, so isKeyWindow reports a background window by default.
    bool key = false;
    std::vector<std::string> alerts;
    std::vector<std::pair<uint32_t, uint32_t>> updateRequiredAlerts;
    std::vector<BrowserSession::KestroAgentState> agentStates;
};

} // namespace wendar::test
