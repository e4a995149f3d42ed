#pragma once

#include "app/session/BrowserSession.h"

#include <vector>

namespace wendar {

// The backend logs page of a tab. Main queue only; virtual for recording stand-ins.
class BackendLogsView {
public:
    virtual ~BackendLogsView();

    virtual void updateBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                   const std::vector<BackendLogsSnapshot>& snapshots);
};

} // namespace wendar
