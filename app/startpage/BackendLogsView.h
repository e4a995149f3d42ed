#pragma once

#include "app/session/BrowserSessionLogsPage.h"

#include <vector>

namespace wendar {

// The backend logs page of a tab. Main queue only.
class BackendLogsView : public BrowserSessionLogsPage {
public:
    ~BackendLogsView() override;

    void updateBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                           const std::vector<BackendLogsSnapshot>& snapshots) override;
};

} // namespace wendar
