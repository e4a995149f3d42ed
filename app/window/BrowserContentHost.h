#pragma once

#include "app/window/BrowserTabPageView.h"

#include <gdkmm/texture.h>

#include <memory>
#include <optional>
#include <utility>

namespace wendar {

// What a tab's content view needs of the window that shows it: the session, the
// tab's page (its address bar keeps the page's two addresses), the tab's title
// and icon, and another window of the same session. The browser window
// controller implements it, so that the content view never sees the controller.
//
// Main queue only.
class BrowserContentHost : public BrowserTabPageHost {
public:
    virtual BrowserTabPageView& tabPageView() = 0;
    // The page's icon beside the tab's title; none shows no icon.
    virtual void setTabIcon(const Glib::RefPtr<Gdk::Texture>& icon) = 0;
    // The "New Backend App" window of this window.
    virtual void showNewBackendProjectWindow() = 0;
    // Another window of the tab's session, as the window's own New Window makes it.
    virtual std::shared_ptr<BrowserContentHost> openContentWindow(bool focusAddressBar, bool asTab,
                                                                  std::optional<std::pair<int, int>> contentSize) = 0;
};

} // namespace wendar
