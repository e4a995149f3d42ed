#pragma once

#include "app/session/BrowserSessionContentView.h"
#include "app/startpage/BackendLogsView.h"
#include "app/startpage/StartPageView.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>
#include <vector>

namespace wendar {

class BrowserWindowController;

// The content area of one browser tab: the widget under the tab's toolbar. The
// session keeps the cached copies of its data current (the fields of
// BrowserSessionContentView) and reaches the start page and logs page through it.
//
// For now it shows the session's server above the start page placeholder; the
// web view, the framework view and the logs page come with the content view
// itself. Main queue only.
class BrowserContentView : public Gtk::Box, public BrowserSessionContentView {
public:
    explicit BrowserContentView(bool shouldFocusAddressBarOnStartPage);
    ~BrowserContentView() override;

    // The controller of the tab (weak): set by whoever opens the tab.
    std::weak_ptr<BrowserWindowController> windowController;

    // Shows what the session's own state holds (the server, its start page data);
    // called when a session is attached to the tab.
    void showSession(const std::shared_ptr<BrowserSession>& session);

    // The server name shown above the page (for tests and accessibility).
    std::string serverText() const { return serverLabel_.get_text(); }
    bool shouldFocusAddressBarOnStartPage() const { return shouldFocusAddressBarOnStartPage_; }

    BrowserSessionStartPage* startPageView() override;
    BrowserSessionLogsPage* backendLogsView() override;
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint() const override;
    void updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                 const std::vector<BackendLogsSnapshot>& snapshots) override;
    void reload() override;

    // The Develop menu's commands on the tab's page.
    void showWebInspector();
    void showJavaScriptConsole();
    void showPageResources();
    void emptyCaches();

private:
    bool shouldFocusAddressBarOnStartPage_;
    Gtk::Label serverLabel_;
    StartPageView startPage_;
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint_;
};

} // namespace wendar
