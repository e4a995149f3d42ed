#pragma once

#include "app/session/BrowserSessionContentView.h"
#include "app/window/BrowserTabContent.h"

#include <memory>
#include <string>

namespace wendar {

class BrowserContentHost;

// A tab's content view as its window controller sees it: what the session
// writes into every window, what the tab page drives, and the few calls the
// controller makes when the tab's session or window changes. The content view
// implements it; the window folder never sees the content view itself.
//
// Main queue only.
class BrowserWindowContent : public BrowserSessionContentView, public BrowserTabContent {
public:
    // The window that shows the content (kept weakly).
    virtual void setContentHost(const std::shared_ptr<BrowserContentHost>& host) = 0;
    virtual void updateAgentState(const BrowserSession::KestroAgentState& state) = 0;
    // The destination of the session that the tab shows, for the framework's cache.
    virtual void setCurrentSSHHost(const std::string& destination) = 0;
    // Shows the current page again from the session's state.
    virtual void refreshCurrentPage() = 0;
    // The tab is closing: the content lets go of its pages and tells the window nothing more.
    virtual void windowWillClose() = 0;
    // Another tab of the window is about to be shown in place of this one: the
    // keyboard, when it is in this tab, is still where the user left it.
    virtual void tabWillBeHidden() = 0;
    // The tab is shown again, and the tab view has moved the keyboard into it:
    // the content gives it back to where the user left it, when the tab view
    // could not (the control that had it was made anew meanwhile).
    virtual void tabShownWithKeyboard() = 0;
};

} // namespace wendar
