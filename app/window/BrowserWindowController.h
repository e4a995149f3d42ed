#pragma once

#include "app/content/BrowserContentView.h"
#include "app/session/BrowserSessionWindow.h"

#include <cstdint>
#include <memory>
#include <string>

namespace wendar {

class BrowserSession;

// The controller of one browser tab. The session keeps it weakly in its window
// list (through BrowserSessionWindow) and asks it for its content view and for
// the session's alerts.
//
// Main queue only.
class BrowserWindowController : public BrowserSessionWindow,
                                public std::enable_shared_from_this<BrowserWindowController> {
public:
    ~BrowserWindowController() override;

    // The session this window shows.
    std::shared_ptr<BrowserSession> session;

    // The content view of the window; null when the window has none of that kind.
    BrowserContentView* contentView() override;
    virtual bool hasWindow() const;
    bool isKeyWindow() const override;

    void showInstallFailureAlert(const std::string& backendName, const std::string& log,
                                 const std::string& backendIdentifier) override;
    void showStartFailureAlert(const std::string& backendName, const std::string& message,
                               const std::string& backendIdentifier) override;
    void showAgentUpdateRequiredAlert(uint32_t remoteVersion, uint32_t supportedVersion) override;
};

} // namespace wendar
