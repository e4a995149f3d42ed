#pragma once

#include "app/session/BrowserSession.h"
#include "platform/dispatch/Task.h"
#include "platform/errors/Error.h"
#include "platform/values/URL.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wendar {

// The one error of the browser window's own.
class BrowserWindowControllerError : public Error {
public:
    enum class Case { noActiveSession };
    explicit BrowserWindowControllerError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    const char* what() const noexcept override;
    std::string text() const override;

private:
    Case case_;
};

// A navigation that found its forward: what the tab loads and what it shows.
struct ForwardedNavigation {
    URL remoteURL;                           // the address as the server sees it
    URL localURL;                            // the same through the local forward
    BrowserSession::RemoteEndpoint endpoint; // the server-side endpoint behind the forward
    std::optional<std::string> displayString;
};

// What the navigation road needs of its browser window.
class PortForwardNavigatorWindow {
public:
    virtual ~PortForwardNavigatorWindow() = default;
    virtual std::shared_ptr<BrowserSession> navigationSession() = 0;
    // Unusable input: the system beep and nothing else.
    virtual void beep() = 0;
    // The application-modal warning "Port Forwarding Failed" with this informative text.
    virtual void showPortForwardingFailedAlert(const std::string& informativeText) = 0;
    // Hands both addresses to the content view and shows the remote one.
    virtual void applyNavigation(const ForwardedNavigation& navigation) = 0;
};

// The browser window's road from a server-side address to a loaded page: finds or
// makes the session's local forward of the address's endpoint (once retrying on an
// automatic port when a remembered one is taken) and hands the local URL to the
// window. Also maps local addresses that the web view shows back to the server's.
//
// Main queue only. Owned by its window through a shared_ptr; navigations in flight
// keep it alive and find window() null once the window has gone (detach()).
// Navigations are not cancelled, but only the latest one of a tab is applied when
// they overlap; the forwards of older ones are still recorded in the session.
class PortForwardNavigator : public std::enable_shared_from_this<PortForwardNavigator> {
public:
    explicit PortForwardNavigator(PortForwardNavigatorWindow* window);

    PortForwardNavigatorWindow* window() const { return window_; }
    void detach() { window_ = nullptr; }

    // Starts a navigation and returns at once. Beeps without host, with a port that
    // does not fit 32 bits, or without a session.
    void navigate(const URL& remoteURL, std::optional<int32_t> preferredLocalPort,
                  std::optional<std::string> displayString);

    // The local port that forwards (host, port): an existing forward, else a new one
    // on the preferred or remembered port, else on an automatic one. Throws after
    // telling the user.
    Task<int32_t> ensureLocalPort(std::string host, int32_t port, std::optional<int32_t> preferredLocalPort);

    // The server-side endpoint behind a local forwarded URL (loopback host, a port
    // that the session forwards); none for any other URL.
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpointForLocalURL(const URL& url) const;

    // The remote URL with host "localhost", the local port, and its scheme or "http".
    static std::optional<URL> localURL(const URL& remoteURL, int32_t localPort);

    // Counts navigations; the latest one is the only one applied.
    uint64_t latestNavigation() const { return latestNavigation_; }
    // The user left for another page (Back to the start page): a navigation
    // still setting up its forward is not applied once it has one.
    void dropPendingNavigation() { ++latestNavigation_; }

private:
    static Task<void> runNavigation(std::shared_ptr<PortForwardNavigator> self, uint64_t generation, URL remoteURL,
                                    BrowserSession::RemoteEndpoint endpoint, std::optional<int32_t> preferredLocalPort,
                                    std::optional<std::string> displayString);
    // One forward request; registers the forward with the session when it succeeds.
    static Task<int32_t> forward(std::shared_ptr<BrowserSession> session, BrowserSession::RemoteEndpoint endpoint,
                                 std::optional<int32_t> localPort);
    void reportFailure(const BrowserSession::RemoteEndpoint& endpoint, std::exception_ptr error);

    PortForwardNavigatorWindow* window_;
    uint64_t latestNavigation_ = 0;
};

} // namespace wendar
