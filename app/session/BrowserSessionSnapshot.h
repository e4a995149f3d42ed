#pragma once

#include "app/session/BackendLogsSnapshot.h"
#include "app/session/BrowserSession.h"

#include <map>
#include <string>
#include <vector>

namespace wendar {

// What the windows show of a session, as of its last push to them: made anew by
// the session at each push and read by every window (BrowserSession::snapshot()).
// A plain value; the session never changes one it has handed out.
struct BrowserSessionSnapshot {
    std::vector<BrowserSession::ForwardedPortPair> startPagePorts;
    std::vector<BrowserSession::PortForwardHistoryEntry> portHistory;
    std::vector<BrowserSession::AppBackendStatus> backendStatuses;
    // The logs page's list: the agent first, then the backends.
    std::vector<BrowserSession::AppBackendStatus> backendLogStatuses;
    std::map<std::string, std::vector<BrowserSession::HostedWebApp>> hostedApps;
    std::vector<BrowserSession::BackendSectionModel> backendSections;
    // Until the first push.
    bool startPageIsLoading = true;
    BrowserSession::KestroAgentState kestroAgentState = BrowserSession::KestroAgentState::notChecked();
    // In the reader's order of the identifiers.
    std::vector<BackendLogsSnapshot> backendLogs;
};

} // namespace wendar
