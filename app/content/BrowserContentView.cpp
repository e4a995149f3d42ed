#include "app/content/BrowserContentView.h"

#include "app/startpage/BackendLogsView.h"
#include "app/startpage/StartPageView.h"

namespace wendar {

BrowserContentView::~BrowserContentView() = default;

BrowserSessionStartPage* BrowserContentView::startPageView() { return startPage; }

BrowserSessionLogsPage* BrowserContentView::backendLogsView() { return backendLogsPage; }

std::optional<BrowserSession::RemoteEndpoint> BrowserContentView::remoteEndpoint() const { return shownRemoteEndpoint; }

void BrowserContentView::updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                                 const std::vector<BackendLogsSnapshot>& snapshots) {
    cachedBackendLogs = snapshots;
    cachedBackendLogStatuses = statuses;
    if (backendLogsPage) {
        backendLogsPage->updateBackendLogs(cachedBackendLogStatuses, cachedBackendLogs);
    }
}

// Reloading needs the web view of the user interface; a view without one has nothing to reload.
void BrowserContentView::reload() {}

} // namespace wendar
