#include "app/content/BrowserContentView.h"

#include "app/startpage/BackendLogsView.h"

namespace wendar {

BrowserContentView::~BrowserContentView() = default;

void BrowserContentView::updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                                 const std::vector<BackendLogsSnapshot>& snapshots) {
    cachedBackendLogs = snapshots;
    cachedBackendLogStatuses = statuses;
    if (backendLogsView) {
        backendLogsView->updateBackendLogs(cachedBackendLogStatuses, cachedBackendLogs);
    }
}

// Reloading needs the web view of the user interface; a view without one has nothing to reload.
void BrowserContentView::reload() {}

} // namespace wendar
