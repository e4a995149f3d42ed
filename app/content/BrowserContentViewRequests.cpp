// The start page's and the logs page's requests, carried out through the tab's
// window controller and its session; without them nothing happens.

#include "app/content/BrowserContentView.h"
#include "app/window/BrowserContentHost.h"

namespace wendar {

// Each request that needs the session first asks session(); when that yields nothing, the request
// is dropped without notice, as in every handler below that makes the same check.
void BrowserContentView::startPageViewDidRequestAgentInstall(StartPageView&) {
    if (auto current = session()) {
        current->installAndConnectAgent();
    }
}

void BrowserContentView::startPageViewDidRequestNewBackend(StartPageView&) {
    // contentHost_ is held weakly, so once the window controller is gone lock() fails and no
    // new-backend project window opens.
    if (auto controller = contentHost_.lock()) {
        controller->showNewBackendProjectWindow();
    }
}

void BrowserContentView::startPageViewDidRequestStartOrInstallBackend(StartPageView&, const std::string& identifier) {
    // The choice between starting and installing is left to the session, while the separate
    // install, start and stop requests below each name one action.
    if (auto current = session()) {
        current->startOrInstallBackend(identifier);
    }
}

void BrowserContentView::startPageViewDidRequestInstallBackend(StartPageView&, const std::string& identifier) {
    if (auto current = session()) {
        // The second argument is always false from the start page.
        current->installBackend(identifier, false);
    }
}

void BrowserContentView::startPageViewDidRequestStartBackend(StartPageView&, const std::string& identifier) {
    if (auto current = session()) {
        current->startBackend(identifier);
    }
}

void BrowserContentView::startPageViewDidRequestStopBackend(StartPageView&, const std::string& identifier) {
    if (auto current = session()) {
        current->stopBackend(identifier);
    }
}

void BrowserContentView::startPageViewDidRequestRefreshBackendStatus(StartPageView&, const std::string& identifier) {
    if (auto current = session()) {
        current->refreshBackendStatus(identifier);
    }
}

void BrowserContentView::startPageViewDidRequestUpdateBackend(StartPageView&, const std::string& identifier) {
    if (auto current = session()) {
        current->updateBackend(identifier);
    }
}

void BrowserContentView::startPageViewDidRequestRemoveBackend(StartPageView&, const std::string& identifier) {
    if (auto current = session()) {
        current->removeBackend(identifier);
    }
}

void BrowserContentView::startPageViewDidRequestBackendLogsFor(StartPageView&,
                                                               const std::optional<std::string>& identifier) {
    // Logs, repository refresh and port opening go through this view's own methods, not session(),
    // so they are not skipped here when no session is present; an empty identifier is passed on as
    // it is.
    showBackendLogsPage(identifier);
}

void BrowserContentView::startPageViewDidRequestRefreshRepository(StartPageView&, const std::optional<URL>& repository) {
    refreshBackendRepository(repository);
}

void BrowserContentView::startPageViewDidRequestOpenForwardedPort(StartPageView&, std::int32_t localPort) {
    // A forwarded port is opened by its local number through openActivePort, while a server port
    // goes through navigateToLocalPort instead.
    openActivePort(localPort);
}

void BrowserContentView::startPageViewDidRequestOpenServerPort(StartPageView&, std::int32_t serverPort) {
    navigateToLocalPort(serverPort);
}

void BrowserContentView::startPageViewDidRequestForgetPortForward(StartPageView&, std::int32_t localPort) {
    if (auto current = session()) {
        // A forward is forgotten by stopping it, keyed by its local port.
        current->stopPortForwarding(localPort);
    }
}

void BrowserContentView::startPageViewDidRequestRemoveHistoryEntry(StartPageView&,
                                                                   const BrowserSession::RemoteEndpoint& endpoint) {
    if (auto current = session()) {
        current->removeHistoryEntry(endpoint);
    }
}

void BrowserContentView::startPageViewDidRenamePortEntry(StartPageView&, const BrowserSession::RemoteEndpoint& endpoint,
                                                         const std::optional<std::string>& title) {
    if (auto current = session()) {
        // A rename is recorded with TitleSource::user, so the history keeps where the title came
        // from; an empty optional is handed on unchanged.
        current->setHistoryTitle(endpoint, title, BrowserSession::TitleSource::user);
    }
}

void BrowserContentView::backendLogsViewDidSelectBackend(BackendLogsView&, const std::string& identifier) {
    if (auto current = session()) {
        // Every selection passes the same backendLogsSubscriptionToken_, naming the newly chosen
        // backend.
        current->subscribeToBackendLogs(backendLogsSubscriptionToken_, identifier);
    }
}

} // namespace wendar
