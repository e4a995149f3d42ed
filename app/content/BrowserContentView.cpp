#include "app/content/BrowserContentView.h"

namespace wendar {

BrowserContentView::BrowserContentView(bool shouldFocusAddressBarOnStartPage)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), shouldFocusAddressBarOnStartPage_(shouldFocusAddressBarOnStartPage) {
    set_hexpand(true);
    set_vexpand(true);
    serverLabel_.add_css_class("title-4");
    serverLabel_.set_margin(12);
    append(serverLabel_);
    startPage_.set_vexpand(true);
    append(startPage_);
}

BrowserContentView::~BrowserContentView() = default;

void BrowserContentView::showSession(const std::shared_ptr<BrowserSession>& session) {
    serverLabel_.set_text(session ? session->displayHost() : "");
    const std::string name = "Server: " + std::string(serverLabel_.get_text());
    gtk_accessible_update_property(GTK_ACCESSIBLE(serverLabel_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

BrowserSessionStartPage* BrowserContentView::startPageView() { return &startPage_; }

// The logs page is not shown yet.
BrowserSessionLogsPage* BrowserContentView::backendLogsView() { return nullptr; }

std::optional<BrowserSession::RemoteEndpoint> BrowserContentView::remoteEndpoint() const { return remoteEndpoint_; }

void BrowserContentView::updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                                 const std::vector<BackendLogsSnapshot>& snapshots) {
    cachedBackendLogs = snapshots;
    cachedBackendLogStatuses = statuses;
    if (BrowserSessionLogsPage* logsPage = backendLogsView()) {
        logsPage->updateBackendLogs(cachedBackendLogStatuses, cachedBackendLogs);
    }
}

// Reloading needs the web view; the start page has nothing to reload.
void BrowserContentView::reload() {}

} // namespace wendar

namespace wendar {

// The web view of the tab brings the inspector and the caches; until it
// exists these commands have nothing to act on.
void BrowserContentView::showWebInspector() {}
void BrowserContentView::showJavaScriptConsole() {}
void BrowserContentView::showPageResources() {}
void BrowserContentView::emptyCaches() {}

} // namespace wendar
