#pragma once

#include "platform/ui/SignalConnection.h"

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>

#include <adwaita.h>

#include <functional>
#include <string>

namespace wendar {

// The top-level window of one session's tabs (its tab group): an AdwTabBar over
// an AdwTabView. Every browser window of a session is one page of it.
//
// The group only hosts pages; the browser window controllers own what is on
// them. When a page closes (its close button, or the whole window closing) the
// group calls onPageClosing with that page first; when the last page has gone
// the window closes itself.
//
// Main queue only.
class BrowserTabGroupWindow : public Gtk::ApplicationWindow {
public:
    // identifier: the tabbing identifier (the session's server id).
    explicit BrowserTabGroupWindow(std::string identifier);
    ~BrowserTabGroupWindow() override;

    const std::string& tabbingIdentifier() const { return identifier_; }
    AdwTabView* tabView() const { return tabView_; }
    int pageCount() const;

    // Adds child as a new page at the end of the tab bar and selects it.
    AdwTabPage* appendPage(Gtk::Widget& child, const std::string& title);
    void closePage(AdwTabPage* page);
    // Shows or hides the overview of the group's tabs: the selected tab's own
    // overview popover (onToggleTabOverview opens it).
    void toggleTabOverview();

    // The server's name in the title bar and in the window's accessible name.
    void setWindowTitle(const std::string& title, const std::string& subtitle);
    std::string windowSubtitle() const;
    // Whether the tab bar is on screen (it shows only while the group has two tabs or more).
    bool tabBarIsVisible() const;

    std::function<void(AdwTabPage*)> onPageClosing;
    std::function<void(AdwTabPage*)> onToggleTabOverview;
    // Called when a tab closed with the keyboard focus in it, with the tab that
    // is shown in its place and that takes the focus.
    std::function<void(AdwTabPage*)> onFocusLeftWithClosedPage;
    // Called whenever the tab bar appears or disappears.
    std::function<void()> onTabBarVisibilityChanged;
    // Called once the window has closed (after its tabs); the owner may drop the
    // window, but only after this call has returned.
    std::function<void()> onClose;

private:
    gboolean handleClosePage(AdwTabView* view, AdwTabPage* page);
    void handlePageDetached(AdwTabView* view);
    bool handleCloseRequest();
    // Names the tab bar's parts for screen readers (again, after a change).
    bool nameTabs();

    std::string identifier_;
    Gtk::Box box_;
    GtkHeaderBar* headerBar_;
    AdwWindowTitle* windowTitle_;
    sigc::connection tabBarRevealConnection_;
    AdwTabView* tabView_;
    AdwTabBar* tabBar_;
    bool closingAll_ = false;
    ui::SignalConnection closePageConnection_;
    ui::SignalConnection pageDetachedConnection_;
    ui::SignalConnection selectedPageConnection_;
};

} // namespace wendar
