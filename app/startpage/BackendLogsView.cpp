#include "app/startpage/BackendLogsView.h"

namespace wendar {

BackendLogsView::~BackendLogsView() = default;

// The list is drawn by the user interface; without it there is nothing to update.
void BackendLogsView::updateBackendLogs(const std::vector<BrowserSession::AppBackendStatus>&,
                                        const std::vector<BackendLogsSnapshot>&) {}

} // namespace wendar
