// Switching between the built-in pages and loaded pages, back and forward across
// all of them, and reload.

#include "app/content/BrowserContentView.h"
#include "app/window/BrowserContentHost.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/URLComponents.h"

namespace wendar {

// preserveForward keeps the pending forward action, as goBack needs. The start page is created on
// first use, then filled again from the session on every call and rebuilt.
void BrowserContentView::showStartPage(bool preserveForward) {
    prepareWebProcessAfterFirstFrame();
    // A keyboard user coming back lands on the start page: on the tile of the
    // page they leave, or where they left the start page. The page comes back
    // first, so that the focus moves straight to it from the page that goes.
    const bool keyboardInTab = holdsKeyboardFocus();
    const std::optional<BrowserSession::RemoteEndpoint> cameFrom = remoteEndpoint();
    if (keyboardInTab && startPageView_ && !inViewTree(startPageView_.get())) {
        addPage(*startPageView_);
        startPageView_->focusOnReturn(cameFrom);
    }
    // The web view, canvas, error page and logs page all go, so the start page is left alone in
    // the tab.
    tearDownWebView();
    if (canvasView_) {
        dropCanvasView(false);
    }
    dropErrorPage();
    hideBackendLogsPage();

    setWindowAddresses(std::nullopt, std::nullopt);
    ++shownPage_;
    currentPageTitle_ = "Start Page";
    // The title is pushed once with the favicon still set, then again with none after it is
    // cleared.
    setTabTitle(currentPageTitle_, currentFavicon_);
    currentFavicon_.reset();
    setTabTitle(currentPageTitle_, {});

    if (!startPageView_) {
        startPageView_ = std::make_unique<StartPageView>();
        startPageView_->delegate = this;
        startPageView_->add_css_class("view");
    }
    startPageHeldDuringLoad_ = false;
    if (!inViewTree(startPageView_.get())) {
        addPage(*startPageView_);
    }

    // The lists are emptied first so that without a session the page shows none. The agent state
    // and isLoading are only set when there is a session.
    std::vector<BrowserSession::AppBackendStatus> backendLogStatuses;
    std::vector<BackendLogsSnapshot> backendLogs;
    startPageView_->forwardedPorts.clear();
    startPageView_->historyEntries.clear();
    startPageView_->backendSections.clear();
    startPageView_->hostedAppsByBackend.clear();
    if (auto current = session()) {
        startPageView_->forwardedPorts = current->forwardedPortPairs();
        startPageView_->historyEntries = current->portForwardHistory();
        startPageView_->backendSections = current->currentBackendSections();
        startPageView_->hostedAppsByBackend = current->hostedAppsByBackend();
        startPageView_->kestroAgentState = current->kestroAgentState();
        startPageView_->isLoading = false;
        current->refreshAllBackendStatuses();
        backendLogStatuses = current->currentBackendStatuses();
        // The session agent's own status comes first in the logs list.
        backendLogStatuses.insert(backendLogStatuses.begin(), current->sessionAgentStatusEntry());
        backendLogs = current->snapshot()->backendLogs;
    }
    startPageView_->rebuildPortRows();
    startPageView_->rebuildContent();
    if (keyboardInTab) {
        startPageView_->focusOnReturn(cameFrom); // a tile that this rebuild made
    }
    // The logs view is kept current even while hidden.
    if (backendLogsView_) {
        backendLogsView_->updateBackendLogs(backendLogStatuses, backendLogs);
    }

    // The start page itself has no start page to go back to.
    shouldShowStartPageOnBack_ = false;
    if (!preserveForward) {
        pendingForwardAction_ = nullptr;
    }
    resetWindowAddressBar();
    refreshNavigationState();

    if (shouldFocusAddressBarOnStartPage_) {
        shouldFocusAddressBarOnStartPage_ = false;
        // The address bar is focused on a later main-queue turn. The alive watch skips it if this
        // view has ended, and the host is reached only if its weak pointer still locks.
        auto alive = lifetime_.watch();
        DispatchQueue::main().async([this, alive] {
            if (!alive) {
                return;
            }
            if (auto controller = contentHost_.lock()) {
                controller->tabPageView().focusAddressBar();
            }
        });
    }
}

// The start page makes its controls anew on every push, also while its tab is
// hidden: the control the tab view remembers for the keyboard is then gone, and
// the keyboard would land on the tab's first control instead (the toolbar's).
void BrowserContentView::tabWillBeHidden() {
    if (startPageView_ && inViewTree(startPageView_.get())) {
        startPageView_->rememberFocusedControl();
    }
}

// This only acts while the start page is in the tab, the same condition tabWillBeHidden uses.
void BrowserContentView::tabShownWithKeyboard() {
    if (startPageView_ && inViewTree(startPageView_.get())) {
        startPageView_->focusOnReturn(std::nullopt);
    }
}

void BrowserContentView::showBackendLogsPage(const std::string& backendIdentifier) {
    showBackendLogsPage(std::optional<std::string>(backendIdentifier));
}

void BrowserContentView::showBackendLogsPage(const std::optional<std::string>& selecting) {
    tearDownWebView();
    if (canvasView_) {
        dropCanvasView(false);
    }
    dropErrorPage();
    // Asked for from the page itself (its link, a tile's menu): the keyboard
    // goes on in the logs page's list, and comes back to where it was on the
    // start page. The list takes it before the start page goes, so that it
    // moves straight from one to the other.
    const bool focusInPage = holdsKeyboardFocus();
    const bool startPageShown = startPageView_ && inViewTree(startPageView_.get());
    startPageHeldDuringLoad_ = false;
    if (startPageShown) {
        startPageView_->rememberFocusedControl();
    }

    if (!backendLogsView_) {
        backendLogsView_ = std::make_unique<BackendLogsView>();
        backendLogsView_->delegate = this;
        backendLogsView_->add_css_class("view");
    }
    // The logs view is created once and reused; it is only added when not already shown.
    if (!inViewTree(backendLogsView_.get())) {
        addPage(*backendLogsView_);
    }
    if (auto current = session()) {
        const auto snapshot = current->snapshot();
        backendLogsView_->updateBackendLogs(snapshot->backendLogStatuses, snapshot->backendLogs);
    } else {
        backendLogsView_->updateBackendLogs({}, {});
    }
    // With no identifier asked for, the view's earlier selection is kept.
    backendLogsView_->selectBackend(selecting ? selecting : backendLogsView_->selectedIdentifier(), false, true);
    if (auto current = session()) {
        // The session is subscribed to the logs of whatever ended up selected; hideBackendLogsPage
        // cancels this.
        current->subscribeToBackendLogs(backendLogsSubscriptionToken_, backendLogsView_->selectedIdentifier());
    }
    if (focusInPage) {
        backendLogsView_->focusBackendList();
    }
    if (startPageView_) {
        removePage(startPageView_.get());
    }

    ++shownPage_;
    currentPageTitle_ = "Backend Logs";
    setTabTitle(currentPageTitle_, currentFavicon_);
    currentFavicon_.reset();
    setTabTitle(currentPageTitle_, {});
    resetWindowAddressBar();

    isShowingBackendLogsPage_ = true;
    // Back returns to the start page only if the start page was showing when the logs were opened.
    shouldShowStartPageOnBack_ = startPageShown;
    pendingForwardAction_ = nullptr;
    refreshNavigationState();
}

// This does nothing unless load held the start page. The focused control is remembered before the
// page is removed, so that it can come back later.
void BrowserContentView::releaseHeldStartPage() {
    if (startPageHeldDuringLoad_) {
        startPageHeldDuringLoad_ = false;
        if (startPageView_ && inViewTree(startPageView_.get())) {
            startPageView_->rememberFocusedControl();
            removePage(startPageView_.get());
        }
        refreshNavigationState();
    }
}

void BrowserContentView::hideBackendLogsPage() {
    if (backendLogsView_) {
        removePage(backendLogsView_.get());
    }
    isShowingBackendLogsPage_ = false;
    if (auto current = session()) {
        // A nullopt identifier ends the logs subscription.
        current->subscribeToBackendLogs(backendLogsSubscriptionToken_, std::nullopt);
    }
}

// The logs view's data is updated even while the view is hidden. While it is shown, the earlier
// selection is picked again. If that no longer sticks (for example, its backend is gone), the
// subscription follows the new selection.
void BrowserContentView::updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                                 const std::vector<BackendLogsSnapshot>& snapshots) {
    if (!backendLogsView_) {
        return;
    }
    const std::optional<std::string> remembered = backendLogsView_->selectedIdentifier();
    backendLogsView_->updateBackendLogs(statuses, snapshots);
    if (!isShowingBackendLogsPage_) {
        return;
    }
    backendLogsView_->selectBackend(remembered, false, true);
    if (backendLogsView_->selectedIdentifier() != remembered) {
        if (auto current = session()) {
            current->subscribeToBackendLogs(backendLogsSubscriptionToken_, backendLogsView_->selectedIdentifier());
        }
    }
}

void BrowserContentView::updateAgentState(const BrowserSession::KestroAgentState& state) {
    // The page is only rebuilt when the agent state actually changed.
    if (startPageView_ && !(startPageView_->kestroAgentState == state)) {
        startPageView_->kestroAgentState = state;
        startPageView_->rebuildContent();
    }
}

std::pair<bool, bool> BrowserContentView::navigationAvailability() const {
    // Back covers three cases: the logs page, the web view's history, or a start page left behind.
    // Forward covers a pending action or the web view's own forward history.
    const bool back = isShowingBackendLogsPage_ || (webView() && webkit_web_view_can_go_back(webView())) ||
                      shouldShowStartPageOnBack_;
    const bool forward = static_cast<bool>(pendingForwardAction_) || (webView() && webkit_web_view_can_go_forward(webView()));
    return {back, forward};
}

// Cases are tried in order: the logs page goes back to the start page, then the web view's
// history, then the start page. When none applies, only the navigation state refreshes.
void BrowserContentView::goBack() {
    auto alive = lifetime_.watch();
    if (isShowingBackendLogsPage_) {
        pendingForwardAction_ = [this, alive] {
            // The forward action reopens the logs with no identifier, so the logs view's own
            // selection stays.
            if (alive) {
                showBackendLogsPage(std::optional<std::string>());
            }
        };
        showStartPage(true);
        refreshNavigationState();
        return;
    }
    if (webView() && webkit_web_view_can_go_back(webView())) {
        pendingForwardAction_ = nullptr;
        webkit_web_view_go_back(webView());
        refreshNavigationState();
        return;
    }
    if (!shouldShowStartPageOnBack_) {
        refreshNavigationState();
        return;
    }
    // Forward loads the page that Back leaves again (through the framework
    // first), with both of its addresses: the web view's page when it moved on
    // from the last load by its own links or history, else the last load.
    std::optional<URL> leaving = lastLoadedURL_;
    if (webView() && webkit_web_view_get_uri(webView())) {
        if (auto shown = URL::parse(webkit_web_view_get_uri(webView()))) {
            leaving = shown;
        }
    }
    if (leaving) {
        const URL url = *leaving;
        const auto remote = originalRemoteURL();
        const auto endpoint = remoteEndpoint();
        // Remote and endpoint are copied now because showStartPage clears the window addresses.
        pendingForwardAction_ = [this, alive, url, remote, endpoint] {
            if (!alive) {
                return;
            }
            setWindowAddresses(remote, endpoint);
            load(url);
            if (remote) {
                if (auto controller = contentHost_.lock()) {
                    controller->tabPageView().updateAddressBarLocation(*remote, std::nullopt);
                }
            }
        };
    } else {
        pendingForwardAction_ = nullptr;
    }
    // The page left may still be on its way (its forward being set up, or the
    // framework not yet having declined it): it must not come back over the
    // start page once it arrives.
    currentLoad_.renew();
    // The host's pending navigation is dropped as well, for the same reason as the renewal above.
    if (auto controller = contentHost_.lock()) {
        controller->tabPageView().navigator().dropPendingNavigation();
    }
    showStartPage(true);
    refreshNavigationState();
}

void BrowserContentView::goForward() {
    // The action is moved out and the member cleared before the call. Its own load() or
    // showBackendLogsPage() assigns pendingForwardAction_, which would otherwise destroy the
    // closure while it runs.
    if (pendingForwardAction_) {
        auto action = std::move(pendingForwardAction_);
        pendingForwardAction_ = nullptr;
        action();
    } else if (webView() && webkit_web_view_can_go_forward(webView())) {
        webkit_web_view_go_forward(webView());
    }
    refreshNavigationState();
}

// Both branches show the start page; the forward action is only kept when the start page is
// already showing.
void BrowserContentView::refreshCurrentPage() {
    if (startPageView_ && inViewTree(startPageView_.get())) {
        showStartPage(true);
        return;
    }
    showStartPage(false);
}

// Cases are tried in order. A page with a remote URL is navigated again through the host, reusing
// the local port that the session's history has for its endpoint. Then come a web view reload with
// a fresh timeout, then a framework reload that bypasses its cache, then the start page.
void BrowserContentView::reload() {
    auto controller = contentHost_.lock();
    const auto remote = originalRemoteURL();
    if (remote && controller) {
        std::optional<int32_t> preferredLocalPort;
        if (auto endpoint = remoteEndpoint(); endpoint && controller->tabSession()) {
            preferredLocalPort = controller->tabSession()->historyLocalPort(*endpoint);
        }
        controller->tabPageView().navigate(*remote, preferredLocalPort, std::nullopt);
        return;
    }
    if (webPage_) {
        webkit_web_view_reload(webPage_->view());
        webPage_->armLoadTimeout(loadTimeout);
        notifyProgress(0.0);
        return;
    }
    if (canvasView_ && currentDocumentURL_) {
        bypassKestroframeCacheOnNextLoad_ = true;
        reloadInKestroframeView(*currentDocumentURL_);
        return;
    }
    // The start page reloads as itself: the session's data again, the statuses asked anew.
    if (startPageView_ && inViewTree(startPageView_.get())) {
        showStartPage(true);
    }
}

void BrowserContentView::openActivePort(int32_t localPort) {
    // The page opens on localhost at that port. Unless the session maps the port back to a remote
    // endpoint, it is simply loaded.
    auto localURL = URL::parse("http://localhost:" + std::to_string(localPort) + "/");
    if (!localURL) {
        return;
    }
    auto controller = contentHost_.lock();
    auto current = session();
    if (!controller || !current) {
        load(*localURL);
        return;
    }
    const auto& reverse = current->reversePortMappings();
    auto mapped = reverse.find(localPort);
    if (mapped == reverse.end()) {
        load(*localURL);
        return;
    }
    const BrowserSession::RemoteEndpoint endpoint = mapped->second;
    // Title and favicon are marked as coming from the start page before the load starts.
    controller->tabPageView().pendingFaviconSource = BrowserSession::FaviconSource::startPage;
    controller->tabPageView().pendingTitleSource = BrowserSession::TitleSource::startPage;
    URLComponents components;
    // The remote address is always built as http here, whatever its port.
    components.scheme = "http";
    components.host = endpoint.host;
    components.port = endpoint.port;
    components.percentEncodedPath = "/";
    auto remoteURL = components.url();
    if (!remoteURL) {
        load(*localURL);
        return;
    }
    if (startPageView_ && inViewTree(startPageView_.get())) {
        // Back only returns to the start page when the port was opened from it.
        shouldShowStartPageOnBack_ = true;
    }
    pendingHistoryFavicon_.reset();
    setWindowAddresses(*remoteURL, endpoint);
    load(*localURL);
    controller->tabPageView().updateForDisplayedURL(*localURL);
}

// Unlike openActivePort, the localhost URL goes through the host's navigation, and nothing happens
// without a host or a session.
void BrowserContentView::navigateToLocalPort(int32_t port) {
    auto controller = contentHost_.lock();
    if (!controller || !session()) {
        return;
    }
    auto url = URL::parse("http://localhost:" + std::to_string(port) + "/");
    if (!url) {
        return;
    }
    controller->tabPageView().pendingFaviconSource = BrowserSession::FaviconSource::startPage;
    controller->tabPageView().pendingTitleSource = BrowserSession::TitleSource::startPage;
    controller->tabPageView().navigate(*url, std::nullopt, std::nullopt);
}

void BrowserContentView::refreshBackendRepository(const std::optional<URL>& repository) {
    // The host is checked now, but the reload runs on a later main-queue turn. The weak session
    // pointer skips it if the session has ended by then.
    auto controller = contentHost_.lock();
    auto current = session();
    if (!controller || !current) {
        return;
    }
    std::weak_ptr<BrowserSession> weakSession = current;
    DispatchQueue::main().async([weakSession, repository] {
        if (auto live = weakSession.lock()) {
            live->reloadBackendRepositories(repository, false);
        }
    });
}

} // namespace wendar
