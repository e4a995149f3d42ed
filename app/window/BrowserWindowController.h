#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wendar {

class BrowserSession;
class BrowserContentView;

// The controller of one browser tab. The session keeps it weakly in its window
// list and asks it for its content view and for the session's alerts.
//
// Main queue only. The operations are virtual so that the window can be replaced
// by a recording stand-in where no display is wanted.
class BrowserWindowController : public std::enable_shared_from_this<BrowserWindowController> {
public:
    virtual ~BrowserWindowController();

    // The session this window shows.
    std::shared_ptr<BrowserSession> session;

    // The content view of the window; null when the window has none of that kind.
    virtual BrowserContentView* contentView();
    virtual bool hasWindow() const;
    virtual bool isKeyWindow() const;

    virtual void showInstallFailureAlert(const std::string& backendName, const std::string& log,
                                         const std::string& backendIdentifier);
    virtual void showStartFailureAlert(const std::string& backendName, const std::string& message,
                                       const std::string& backendIdentifier);
    virtual void showAgentUpdateRequiredAlert(uint32_t remoteVersion, uint32_t supportedVersion);
};

} // namespace wendar
