#pragma once

#include "app/session/BrowserSession.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

class BrowserSessionStartPage;
class BrowserSessionLogsPage;

// What a session needs of the content view of a browser window: the copies of
// session data that the view keeps for its pages (the session writes them
// directly; writing redraws nothing), the two pages it currently shows, and the
// view's own handling of new log snapshots and of a reload.
//
// The browser content view implements it. Main queue only.
class BrowserSessionContentView {
public:
    virtual ~BrowserSessionContentView() = default;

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
    virtual BrowserSessionStartPage* startPageView() = 0;
    virtual BrowserSessionLogsPage* backendLogsView() = 0;

    // The server-side endpoint whose forwarded page the view shows; none when it
    // shows no forwarded page.
    virtual std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint() const = 0;

    // Stores both lists in the cache above and refreshes the logs page when there is one.
    virtual void updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                         const std::vector<BackendLogsSnapshot>& snapshots) = 0;

    // Reloads what the view shows.
    virtual void reload() = 0;
};

} // namespace wendar
