#pragma once

#include "app/session/BrowserSessionLogsPage.h"

#include <gtkmm/box.h>

#include <vector>

namespace wendar {

// The backend logs page of a tab. A placeholder until the logs page is built.
// Main queue only.
class BackendLogsView : public Gtk::Box, public BrowserSessionLogsPage {
public:
    BackendLogsView();
    ~BackendLogsView() override;

    void updateBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                           const std::vector<BackendLogsSnapshot>& snapshots) override;
};

} // namespace wendar
