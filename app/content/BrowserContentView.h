#pragma once

#include "app/session/BrowserSession.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wendar {

class StartPageView;
class BackendLogsView;

// The content area of one browser tab. The session keeps the cached copies of its
// data current and reaches the start page and logs page through it.
//
// Main queue only. The operations are virtual so that a recording stand-in can
// take its place where no display is wanted.
class BrowserContentView {
public:
    virtual ~BrowserContentView();

    // Copies of the session's data for the pages. Writing them redraws nothing.
    std::vector<BrowserSession::ForwardedPortPair> cachedStartPagePorts;
    std::vector<BrowserSession::PortForwardHistoryEntry> cachedPortHistory;
    std::vector<BrowserSession::AppBackendStatus> cachedBackendStatuses;
    std::vector<BrowserSession::AppBackendStatus> cachedBackendLogStatuses;
    std::map<std::string, std::vector<BrowserSession::HostedWebApp>> cachedHostedApps;
    std::vector<BrowserSession::BackendSectionModel> cachedBackendSections;
    bool cachedStartPageIsLoading = true;
    BrowserSession::KestroAgentState cachedKestroAgentState;
    std::vector<BackendLogsSnapshot> cachedBackendLogs;

    // The pages currently shown; null when not shown.
    StartPageView* startPageView = nullptr;
    BackendLogsView* backendLogsView = nullptr;

    // The server-side endpoint whose forwarded page the view shows.
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint;

    // Stores both lists and hands them to the logs page when there is one.
    virtual void updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                         const std::vector<BackendLogsSnapshot>& snapshots);
    virtual void reload();
};

} // namespace wendar
