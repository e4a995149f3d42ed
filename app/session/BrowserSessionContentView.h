#pragma once

#include "app/session/BrowserSessionSnapshot.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

class BrowserSessionStartPage;
class BrowserSessionLogsPage;

// What a session needs of the content view of a browser window: the two pages
// it currently shows, and the view's own handling of new log snapshots and of a
// reload. What the view shows of the session it reads from the session's
// snapshot (BrowserSession::snapshot()).
//
// The browser content view implements it. Main queue only.
class BrowserSessionContentView {
public:
    virtual ~BrowserSessionContentView() = default;

    // The pages currently shown; null when not shown.
    virtual BrowserSessionStartPage* startPageView() = 0;
    virtual BrowserSessionLogsPage* backendLogsView() = 0;

    // The server-side endpoint whose forwarded page the view shows; none when it
    // shows no forwarded page.
    virtual std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint() const = 0;

    // The session's logs lists changed (its snapshot holds them too): refreshes the
    // logs page when there is one.
    virtual void updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                         const std::vector<BackendLogsSnapshot>& snapshots) = 0;

    // Reloads what the view shows.
    virtual void reload() = 0;
};

} // namespace wendar
