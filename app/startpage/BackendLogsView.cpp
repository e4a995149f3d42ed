#include "app/startpage/BackendLogsView.h"

namespace wendar {

BackendLogsView::BackendLogsView() : Gtk::Box(Gtk::Orientation::VERTICAL) {}

BackendLogsView::~BackendLogsView() = default;

// The list is drawn by the logs page; until it exists there is nothing to update.
void BackendLogsView::updateBackendLogs(const std::vector<BrowserSession::AppBackendStatus>&,
                                        const std::vector<BackendLogsSnapshot>&) {}

} // namespace wendar
