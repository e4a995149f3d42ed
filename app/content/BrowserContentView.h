#pragma once

#include "app/session/BrowserSessionContentView.h"

#include <optional>
#include <vector>

namespace wendar {

class StartPageView;
class BackendLogsView;

// The content area of one browser tab. The session keeps the cached copies of its
// data current (the fields of BrowserSessionContentView) and reaches the start
// page and logs page through it.
//
// Main queue only.
class BrowserContentView : public BrowserSessionContentView {
public:
    ~BrowserContentView() override;

    // The pages currently shown; null when not shown.
    StartPageView* startPage = nullptr;
    BackendLogsView* backendLogsPage = nullptr;

    // The server-side endpoint whose forwarded page the view shows.
    std::optional<BrowserSession::RemoteEndpoint> shownRemoteEndpoint;

    BrowserSessionStartPage* startPageView() override;
    BrowserSessionLogsPage* backendLogsView() override;
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint() const override;

    // Stores both lists and hands them to the logs page when there is one.
    void updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                 const std::vector<BackendLogsSnapshot>& snapshots) override;
    void reload() override;
};

} // namespace wendar
