#pragma once

#include "app/session/BrowserSession.h"

#include <vector>

namespace wendar {

// What a session (through a content view) needs of a backend logs page: one
// update with the statuses to list and the log snapshots to show.
//
// The backend logs view implements it. Main queue only.
class BrowserSessionLogsPage {
public:
    virtual ~BrowserSessionLogsPage() = default;

    virtual void updateBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                   const std::vector<BackendLogsSnapshot>& snapshots) = 0;
};

} // namespace wendar
