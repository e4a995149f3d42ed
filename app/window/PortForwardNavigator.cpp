/*
 * Turns a server-side URL into a page loaded through a local port forward. navigate() checks the
 * URL and session at once, redirects a loopback address that names an existing forward to the
 * endpoint behind it, stamps the request with a new generation and spawns runNavigation.
 * runNavigation awaits ensureLocalPort and applies the result only if no later navigation or
 * dropPendingNavigation has moved the counter on. ensureLocalPort reuses an existing mapping or
 * asks the session for a new forward, retrying once on an automatic port and telling the user
 * before rethrowing.
 */
#include "app/window/PortForwardNavigator.h"

#include "app/session/ErrorText.h"
#include "app/window/AddressParsing.h"
#include "platform/values/URLComponents.h"

#include <iostream>
#include <limits>

namespace wendar {

const char* BrowserWindowControllerError::what() const noexcept {
    switch (case_) {
    case Case::noActiveSession:
        return "No active session.";
    }
    return "";
}

std::string BrowserWindowControllerError::text() const {
    switch (case_) {
    case Case::noActiveSession:
        return "noActiveSession";
    }
    return {};
}

PortForwardNavigator::PortForwardNavigator(PortForwardNavigatorWindow* window) : window_(window) {}

void PortForwardNavigator::navigate(const URL& remoteURL, std::optional<int32_t> preferredLocalPort,
                                    std::optional<std::string> displayString) {
    if (!window_) {
        return;
    }
    if (!remoteURL.hasAuthority() || remoteURL.host().empty()) {
        window_->beep();
        return;
    }
    const int64_t port = effectivePort(remoteURL);
    // effectivePort gives a 64-bit value; anything outside int32_t is rejected here so the casts
    // below cannot truncate.
    if (port < std::numeric_limits<int32_t>::min() || port > std::numeric_limits<int32_t>::max()) {
        window_->beep();
        return;
    }
    auto session = window_->navigationSession();
    if (!session) {
        window_->beep();
        return;
    }

    // A loopback URL that names one of our own forwards goes to the endpoint
    // behind it rather than to the server's port of the same number.
    BrowserSession::RemoteEndpoint endpoint{remoteURL.host(), static_cast<int32_t>(port)};
    if (remoteURL.host() == "localhost" || remoteURL.host() == "127.0.0.1") {
        auto reverse = session->reversePortMappings().find(static_cast<int32_t>(port));
        if (reverse != session->reversePortMappings().end()) {
            endpoint = reverse->second;
        }
    }
    // Each call takes a fresh generation; the task holds self through shared_from_this, so the
    // navigator stays alive after its window detaches.
    const uint64_t generation = ++latestNavigation_;
    spawn(runNavigation(shared_from_this(), generation, remoteURL, std::move(endpoint), preferredLocalPort,
                        std::move(displayString)));
}

Task<void> PortForwardNavigator::runNavigation(std::shared_ptr<PortForwardNavigator> self, uint64_t generation,
                                               URL remoteURL, BrowserSession::RemoteEndpoint endpoint,
                                               std::optional<int32_t> preferredLocalPort,
                                               std::optional<std::string> displayString) {
    if (!self->window_) {
        co_return;
    }
    int32_t localPort = 0;
    try {
        localPort = co_await self->ensureLocalPort(endpoint.host, endpoint.port, preferredLocalPort);
    } catch (...) {
        co_return; // the user has been told
    }
    if (!self->window_ || generation != self->latestNavigation_) {
        // A newer navigation of this tab wins; the forward stays recorded.
        co_return;
    }
    auto local = localURL(remoteURL, localPort);
    // If the components cannot form a URL the navigation ends quietly, and the forward stays
    // registered.
    if (!local) {
        co_return;
    }
    self->window_->applyNavigation(ForwardedNavigation{remoteURL, *local, endpoint, displayString});
}

Task<int32_t> PortForwardNavigator::ensureLocalPort(std::string host, int32_t port,
                                                     std::optional<int32_t> preferredLocalPort) {
    auto self = shared_from_this();
    // The session is read again here, so a window whose session went away after navigate() fails
    // with noActiveSession.
    std::shared_ptr<BrowserSession> session = window_ ? window_->navigationSession() : nullptr;
    if (!session) {
        if (window_) {
            window_->beep();
        }
        throw BrowserWindowControllerError(BrowserWindowControllerError::Case::noActiveSession);
    }
    const BrowserSession::RemoteEndpoint endpoint{host, port};
    // An endpoint that is already forwarded returns its local port without a new setup request.
    if (auto existing = session->portMappings().find(endpoint); existing != session->portMappings().end()) {
        co_return existing->second;
    }
    // An explicit preferred port wins over the one the session remembers for this endpoint; either
    // may be absent.
    std::optional<int32_t> preferred = preferredLocalPort ? preferredLocalPort : session->historyLocalPort(endpoint);

    // The failure is captured and handled outside the catch block because a co_await cannot appear
    // inside a handler.
    std::exception_ptr failure;
    try {
        co_return co_await forward(session, endpoint, preferred);
    } catch (...) {
        failure = std::current_exception();
    }
    // With no preferred port there is nothing to fall back from, so the first failure is final.
    if (!preferred) {
        reportFailure(endpoint, failure);
        std::rethrow_exception(failure);
    }
    std::cout << "BrowserWindowController: Preferred local port " << *preferred
              << " unavailable, retrying with automatic assignment" << std::endl;
    // Example: preferred port 3000 is taken, so this attempt passes nullopt and lets the session
    // choose; if it fails too, that error is reported and rethrown.
    try {
        co_return co_await forward(session, endpoint, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    reportFailure(endpoint, failure);
    std::rethrow_exception(failure);
}

Task<int32_t> PortForwardNavigator::forward(std::shared_ptr<BrowserSession> session,
                                            BrowserSession::RemoteEndpoint endpoint,
                                            std::optional<int32_t> localPort) {
    auto result = co_await session->setupPortForwarding(endpoint, localPort);
    // The mapping is registered only after setup succeeds, so a failed attempt leaves no record.
    session->registerPortForward(endpoint, result.localPort);
    std::cout << "BrowserWindowController: Stored port mapping - local:" << result.localPort
              << " -> remote:" << endpoint.description() << std::endl;
    co_return result.localPort;
}

void PortForwardNavigator::reportFailure(const BrowserSession::RemoteEndpoint& endpoint, std::exception_ptr error) {
    std::cout << "Failed to set up port forwarding: " << describeError(error) << std::endl;
    if (window_) {
        window_->showPortForwardingFailedAlert("Could not reach server's " + endpoint.description() + ". " +
                                               localizedDescription(error, "Unknown error"));
    }
}

std::optional<BrowserSession::RemoteEndpoint> PortForwardNavigator::remoteEndpointForLocalURL(const URL& url) const {
    // Only a loopback URL with an explicit port can be a forward; that port is then looked up
    // among the session's local ports.
    if (!window_ || !url.hasAuthority() || !url.port() || !isLoopbackHost(url.host())) {
        return std::nullopt;
    }
    auto session = window_->navigationSession();
    if (!session) {
        return std::nullopt;
    }
    auto reverse = session->reversePortMappings().find(*url.port());
    if (reverse == session->reversePortMappings().end()) {
        return std::nullopt;
    }
    return reverse->second;
}

std::optional<URL> PortForwardNavigator::localURL(const URL& remoteURL, int32_t localPort) {
    URLComponents components(remoteURL);
    components.host = "localhost";
    components.port = localPort;
    if (!components.scheme || components.scheme->empty()) {
        components.scheme = "http";
    }
    return components.url();
}

} // namespace wendar
