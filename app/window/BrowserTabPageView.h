#pragma once

#include "platform/dispatch/LifetimeToken.h"
#include "app/session/BrowserSession.h"
#include "app/window/AddressBarView.h"
#include "app/window/BrowserTabContent.h"
#include "app/window/BrowserToolbarView.h"
#include "app/window/PortForwardNavigator.h"

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// What a tab's page needs of the window that holds the tab group.
class BrowserTabPageHost {
public:
    virtual ~BrowserTabPageHost() = default;
    virtual std::shared_ptr<BrowserSession> tabSession() = 0;
    // New Tab: a new tab of the same session at the end of the group, address bar focused.
    virtual void openNewTab() = 0;
    virtual void setTabTitle(const std::string& title) = 0;
    // The titles of the group's tabs in order, and the index of this page's tab.
    virtual std::vector<std::string> tabTitles() = 0;
    virtual void selectTab(size_t index) = 0;
};

// The widget of one browser tab: its toolbar above its content. It turns typed
// addresses into navigations through the session's port forwards, keeps the two
// addresses of the page (the local forwarded one that is loaded and the server's,
// which the address bar shows and Share offers), enables the toolbar, and shows
// the session's alerts as sheets of its window.
//
// Main thread only. The host outlives the page.
class BrowserTabPageView : public Gtk::Box, public PortForwardNavigatorWindow, public AddressBarViewDelegate {
public:
    static constexpr const char* addressPlaceholder = "Enter port or URL from the server's perspective";

    BrowserTabPageView(BrowserTabPageHost& host, std::unique_ptr<BrowserTabContent> content);
    ~BrowserTabPageView() override;

    BrowserToolbarView& toolbar() { return toolbar_; }
    AddressBarView& addressBar() { return toolbar_.addressBar; }
    BrowserTabContent& content() { return *content_; }
    PortForwardNavigator& navigator() { return *navigator_; }

    // The page as the server sees it, and the endpoint behind its forward.
    const std::optional<URL>& originalRemoteURL() const { return originalRemoteURL_; }
    const std::optional<BrowserSession::RemoteEndpoint>& remoteEndpoint() const { return remoteEndpoint_; }
    // The page's address in short form: the server-side host, with ":port" when
    // the port is not the scheme's default; else the endpoint; else none.
    std::optional<std::string> remoteAddressDisplayText() const;
    // Sets both addresses at once, as a page opened by the content view itself has them.
    void setPageAddresses(const std::optional<URL>& remoteURL,
                          const std::optional<BrowserSession::RemoteEndpoint>& endpoint);
    std::optional<BrowserSession::FaviconSource> pendingFaviconSource;
    std::optional<BrowserSession::TitleSource> pendingTitleSource;

    // Navigation
    void navigate(const URL& remoteURL, std::optional<int32_t> preferredLocalPort,
                  std::optional<std::string> displayString);
    void updateForDisplayedURL(const URL& url);
    void updateAddressBarLocation(const URL& url, const std::optional<std::string>& displayString);
    // May be called from any thread.
    void setLoadingProgress(std::optional<double> progress, bool animated);
    void setAddressBarTitle(const std::optional<std::string>& title, const Glib::RefPtr<Gdk::Paintable>& icon);
    void resetAddressBar();
    void focusAddressBar();

    // Title mode while the window shows no tab bar.
    void setTabBarVisible(bool visible);

    // Toolbar actions
    void goBack();
    void goForward();
    void reloadCurrentTab();
    void shareAction();
    void shareMenuCopyLink();
    void shareMenuLaunchInBrowser();
    void updateToolbarState();
    Gtk::Popover* sharePopover() const { return sharePopover_.get(); }
    Gtk::Popover& tabOverviewPopover() { return tabOverviewPopover_; }
    void rebuildTabOverview();
    // Window > Show All Tabs: opens the overview popover, or closes it when shown.
    void toggleTabOverview();

    // Session alerts, as sheets on the page's window.
    void showInstallFailureAlert(const std::string& backendName, const std::string& log,
                                 const std::string& backendIdentifier);
    void showStartFailureAlert(const std::string& backendName, const std::string& message,
                               const std::string& backendIdentifier);
    void showAgentUpdateRequiredAlert(uint32_t remoteVersion, uint32_t supportedVersion);

    // PortForwardNavigatorWindow
    std::shared_ptr<BrowserSession> navigationSession() override;
    void beep() override;
    void showPortForwardingFailedAlert(const std::string& informativeText) override;
    void applyNavigation(const ForwardedNavigation& navigation) override;

    // AddressBarViewDelegate
    void addressBarDidSubmit(const std::string& text) override;

    // The local URL that Share copies and opens; none without a page or session.
    struct ShareContext {
        URL remoteURL;
        URL localURL;
        std::string remoteAddress;
    };
    std::optional<ShareContext> makeShareContext() const;

private:
    void installShortcuts();
    void connectContent();
    Gtk::Window* window();

    BrowserTabPageHost& host_;
    std::unique_ptr<BrowserTabContent> content_;
    std::shared_ptr<PortForwardNavigator> navigator_;
    BrowserToolbarView toolbar_;
    Gtk::Popover tabOverviewPopover_;
    Gtk::Box tabOverviewList_{Gtk::Orientation::VERTICAL, 2};
    std::unique_ptr<Gtk::Popover> sharePopover_;

    std::optional<URL> originalRemoteURL_;
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint_;
    std::optional<std::string> latestAddressBarTitle_;
    Glib::RefPtr<Gdk::Paintable> latestAddressBarIcon_;
    bool tabBarVisible_ = false;
    dispatch::LifetimeToken lifetime_;
    sigc::connection windowResizeConnection_;
};

} // namespace wendar
