#pragma once

#include "platform/dispatch/LifetimeToken.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wendar {

class BrowserSession;
class BrowserTabGroupWindow;
class BrowserWindowController;

// The "New Backend App" window as a browser window keeps it: made by the host,
// shown on request, and reporting its close through onWindowClose (from the
// main loop just after, so the owner may drop it there).
class NewBackendAppWindow {
public:
    virtual ~NewBackendAppWindow() = default;
    virtual void show() = 0;
    std::function<void()> onWindowClose;
};

// What a browser window asks of the application that opened it: more windows
// of a session, the tab group window of a server, the windows the application
// makes for it, and word of its close. The application shell implements it
// and hands it to each controller it makes.
//
// Main queue only. A window may close after its host has gone (its last
// references live in queued blocks): it asks watch() first.
class BrowserWindowHost {
public:
    virtual ~BrowserWindowHost() = default;

    // Opens a browser window of session: a tab of group, or (without a group)
    // a new window of contentSize; its address field focused or not.
    virtual std::shared_ptr<BrowserWindowController> openBrowserWindow(
        std::shared_ptr<BrowserSession> session, bool focusAddressBar, BrowserTabGroupWindow* group,
        std::optional<std::pair<int, int>> contentSize) = 0;
    // The first tab group window of a server id, when one is open.
    virtual BrowserTabGroupWindow* tabGroup(const std::string& serverID) const = 0;
    // The window's tab has closed: the host lets go of its controller.
    virtual void browserWindowDidClose(const std::shared_ptr<BrowserWindowController>& controller) = 0;
    virtual std::unique_ptr<NewBackendAppWindow> makeNewBackendAppWindow() = 0;

    // Ends when the host goes.
    dispatch::LifetimeToken::Watch watch() const { return lifetime_.watch(); }

protected:
    // The host ends its watches first thing in its destructor.
    dispatch::LifetimeToken lifetime_;
};

} // namespace wendar
