#pragma once

#include <cstdint>
#include <string>

namespace wendar {

class BrowserSessionContentView;
class BrowserSessionKestroAgentState;

// What a session needs of a browser window (one tab) that shows it: the window's
// content view and the alerts that the session asks one of its windows to show.
// The browser window controller implements it; the session holds its windows
// weakly through this interface so that it never sees a toolkit type.
//
// Main queue only.
class BrowserSessionWindow {
public:
    virtual ~BrowserSessionWindow() = default;

    // The window's content view when it shows one of the session's content
    // views; null otherwise (the session then skips the window in its pushes).
    virtual BrowserSessionContentView* contentView() = 0;

    // Whether the window is the one that has the keyboard focus.
    virtual bool isKeyWindow() const = 0;

    // Each shows a sheet on the window; a controller without a window shows nothing.
    virtual void showInstallFailureAlert(const std::string& backendName, const std::string& log,
                                         const std::string& backendIdentifier) = 0;
    virtual void showStartFailureAlert(const std::string& backendName, const std::string& message,
                                       const std::string& backendIdentifier) = 0;
    virtual void showAgentUpdateRequiredAlert(uint32_t remoteVersion, uint32_t supportedVersion) = 0;

    // Each change of the session's agent state, after the pages were written;
    // every window hears it on its own.
    virtual void kestroAgentStateDidChange(const BrowserSessionKestroAgentState&) {}
};

} // namespace wendar
