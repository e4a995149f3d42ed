#pragma once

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

    // Adds child as a new page after the selected one and selects it.
    AdwTabPage* appendPage(Gtk::Widget& child, const std::string& title);
    void closePage(AdwTabPage* page);
    // Shows or hides the overview of the group's tabs. The overview (a popover
    // listing the tabs) comes with the browser window; until then nothing happens.
    void toggleTabOverview();

    std::function<void(AdwTabPage*)> onPageClosing;
    // Called once the window has closed (after its tabs); the owner may drop the
    // window, but only after this call has returned.
    std::function<void()> onClose;

private:
    static gboolean handleClosePage(AdwTabView* view, AdwTabPage* page, gpointer self);
    static void handlePageDetached(AdwTabView* view, AdwTabPage* page, int position, gpointer self);
    bool handleCloseRequest();
    // Names the tab bar's parts for screen readers (again, after a change).
    bool nameTabs();

    std::string identifier_;
    Gtk::Box box_;
    AdwTabView* tabView_;
    AdwTabBar* tabBar_;
    bool closingAll_ = false;
};

} // namespace wendar
