#pragma once

#include "app/session/BrowserSessionWindow.h"
#include "app/window/BrowserContentHost.h"
#include "app/window/BrowserTabPageView.h"
#include "app/window/BrowserWindowContent.h"
#include "app/window/BrowserWindowHost.h"
#include "platform/ui/SignalConnection.h"

#include <gtkmm/box.h>
#include <gdkmm/texture.h>

#include <adwaita.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>

namespace wendar {

class BrowserSession;
class BrowserTabGroupWindow;
class SessionRegistry;

// The controller of one browser window: one tab (AdwTabPage) of its session's
// tab group window. Its host (the application shell) keeps it while the tab is
// open; the session keeps it weakly in its window list
// (through BrowserSessionWindow) and asks it for its content view and alerts.
//
// The tab's widget is pageBox(): a vertical box that holds the content view;
// the toolbar (navigation, address bar) goes above it.
//
// Main queue only. Create it with make(); it is not attached to a session until
// setSession is called.
class BrowserWindowController : public BrowserSessionWindow,
                                public BrowserContentHost,
                                public std::enable_shared_from_this<BrowserWindowController> {
public:
    // Adds a tab showing contentView to group. The controller owns contentView.
    // host and sessions belong to the application and live as long as host.watch().
    static std::shared_ptr<BrowserWindowController> make(BrowserTabGroupWindow& group,
                                                         std::unique_ptr<BrowserWindowContent> contentView,
                                                         BrowserWindowHost& host, SessionRegistry& sessions);
    ~BrowserWindowController() override;

    // The session this window shows.
    std::shared_ptr<BrowserSession> session;

    // Detaches the old session (leaving its window list) and attaches the new
    // one: joins its window list, passes its agent state to the content view and
    // fills the page from it.
    void setSession(std::shared_ptr<BrowserSession> newSession);

    // The tab's close: leaves the session's window list; when that was the last
    // window, drops the session from the registry; then tells the host. Called
    // by the tab group when the tab closes; the controller (and the tab's
    // widgets) go only after the tab view has let go of the page.
    void windowWillClose();

    // Opens another browser window of this tab's session and returns its
    // controller: a tab at the end of the session's window (one window per
    // session; a window asked for without asTab joins it too, as windows that
    // prefer tabbing do); where the session has no window yet, a window of
    // contentSize (this window's size when none). Its address field takes the
    // focus only when focusAddressBar is set.
    std::shared_ptr<BrowserWindowController> openNewWindow(bool focusAddressBar, bool asTab,
                                                           std::optional<std::pair<int, int>> contentSize);

    // The window's title (the server's name) and subtitle (its destination).
    void updateWindowTitle();
    // Title mode in the address field while the window shows no tab bar.
    void updateTabBarVisibility();

    // Closes the tab (as its close button does).
    void close();

    // The "New Backend App" window, one per browser window, made on first use.
    void showNewBackendProjectWindow() override;
    NewBackendAppWindow* backendAuthoringWindowController() const {
        return backendAuthoringWindowController_.get();
    }

    BrowserWindowContent* contentView() override;
    bool hasWindow() const;
    bool isKeyWindow() const override;
    BrowserTabGroupWindow* tabGroup() const { return group_; }
    AdwTabPage* tabPage() const { return page_; }
    Gtk::Box& pageBox() { return pageBox_; }
    // The tab's toolbar and content: address bar, navigation, share, alerts.
    BrowserTabPageView& tabPageView() override { return *tabPageView_; }

    // BrowserTabPageHost
    std::shared_ptr<BrowserSession> tabSession() override { return session; }
    void openNewTab() override;
    void setTabTitle(const std::string& title) override;
    // The page's icon beside the tab's title; none shows no icon.
    void setTabIcon(const Glib::RefPtr<Gdk::Texture>& icon) override;

    // BrowserContentHost
    std::shared_ptr<BrowserContentHost> openContentWindow(bool focusAddressBar, bool asTab,
                                                          std::optional<std::pair<int, int>> contentSize) override;
    std::vector<std::string> tabTitles() override;
    void selectTab(size_t index) override;

    // The session's alerts, as sheets on the tab's window.
    void showInstallFailureAlert(const std::string& backendName, const std::string& log,
                                 const std::string& backendIdentifier) override;
    void showStartFailureAlert(const std::string& backendName, const std::string& message,
                               const std::string& backendIdentifier) override;
    void showAgentUpdateRequiredAlert(uint32_t remoteVersion, uint32_t supportedVersion) override;
    void kestroAgentStateDidChange(const BrowserSession::KestroAgentState& state) override;

private:
    // Only make() builds one (the key is private), so every controller is shared.
    struct ConstructionKey {};

public:
    BrowserWindowController(ConstructionKey, BrowserTabGroupWindow& group,
                            std::unique_ptr<BrowserWindowContent> contentView, BrowserWindowHost& host,
                            SessionRegistry& sessions);

private:

    BrowserTabGroupWindow* group_; // null once the tab has closed
    AdwTabPage* page_ = nullptr;
    Gtk::Box pageBox_;
    BrowserWindowContent* contentView_; // owned by the tab page
    std::unique_ptr<BrowserTabPageView> tabPageView_;
    ui::SignalConnection selectedConnection_; // the tab page's
    std::unique_ptr<NewBackendAppWindow> backendAuthoringWindowController_;
    BrowserWindowHost& host_;
    SessionRegistry& sessions_;
    dispatch::LifetimeToken::Watch hostAlive_;
    bool closed_ = false;
};

} // namespace wendar
