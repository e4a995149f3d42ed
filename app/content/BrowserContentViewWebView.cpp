// The web view that shows every page the framework declines: its creation, its
// navigation and response policy, its events, and the develop commands.

#include "app/content/BrowserContentView.h"
#include "app/content/ContentNavigationPolicy.h"
#include "app/content/ServerWebsiteData.h"
#include "app/content/ServerWebsiteDataStores.h"
#include "app/content/WarmWebProcess.h"
#include "app/window/BrowserContentHost.h"
#include "app/window/DesktopActions.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/URLComponents.h"
#include "platform/values/UnicodeText.h"

#include <iostream>
#include <utility>

namespace wendar {

namespace {

constexpr const char* kestroframeMIMEType = "application/vnd.kestroframe";

std::string hostOf(const char* uri) {
    if (!uri) {
        return "";
    }
    auto url = URL::parse(uri);
    return url ? url->host() : "";
}

} // namespace

// The server's own cookies and website data (see ServerWebsiteData).
WebKitNetworkSession* BrowserContentView::networkSession() const {
    auto current = session();
    return websiteDataStores_.forServer(current ? current->serverID() : "no-server")->networkSession();
}

void BrowserContentView::loadInWebView(const URL& url) {
    dropErrorPage();
    currentDocumentURL_.reset();
    if (canvasView_) {
        dropCanvasView(true);
    }
    if (!webPage_) {
        createWebView();
    }
    GtkWidget* view = GTK_WIDGET(webPage_->view());
    if (gtk_widget_get_parent(view) != GTK_WIDGET(gobj())) {
        addPage(webPage_->widget());
    }
    if (startPageHeldDuringLoad_ && startPageView_ && inViewTree(startPageView_.get())) {
        // Beneath the start page until the page commits.
        gtk_widget_insert_before(view, GTK_WIDGET(gobj()), GTK_WIDGET(startPageView_->gobj()));
    }
    loadLeftTheTab_ = false;
    webPage_->load(url);
    webPage_->armLoadTimeout(loadTimeout);
    notifyProgress(0.0);
    if (auto controller = contentHost_.lock()) {
        controller->setTabTitle("Loading...");
    }
}

void BrowserContentView::createWebView() {
    // A related view of the server's warm process shares that process and its
    // network session, so the first page need not wait for a process to start.
    prepareWebProcess();
    webPage_ = std::make_unique<WebPage>(warmWebProcess_ ? warmWebProcess_->relatedView() : nullptr,
                                         warmWebProcess_ ? nullptr : networkSession());
    observeWebPage();
    findBar_.setWebView(webPage_->view());
}

void BrowserContentView::observeWebPage() {
    WebPage& page = *webPage_;
    page.onDecidePolicy = [this](WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        return decideNavigationPolicy(decision, type);
    };
    page.onCreateWindow = [this](WebKitNavigationAction* action) {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        auto url = uri ? URL::parse(uri) : std::nullopt;
        if (!url) {
            return;
        }
        // A page's window.open() or target="_blank": a local page opens in a new
        // tab, another http(s) page in the default browser only when the user clicked.
        const bool userClick =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_is_user_gesture(action);
        switch (decideContentNavigation(uri, true, userClick, true)) {
        case ContentNavigationDecision::allow:
        case ContentNavigationDecision::openInNewTab:
            openInNewWindow(*url);
            break;
        case ContentNavigationDecision::openInDefaultBrowser:
            DesktopActions::shared().openURL(uri, dynamic_cast<Gtk::Window*>(get_root()));
            break;
        case ContentNavigationDecision::cancel:
            break;
        }
    };
    page.onLoadStarted = [this] {
        // The limit counts from the request that WebKit really sends; on a
        // busy machine that can come well after the load was asked for.
        webPage_->armLoadTimeout(loadTimeout);
        notifyProgress(0.0);
    };
    page.onCommitted = [this] { webViewCommitted(); };
    page.onFinished = [this] { webViewFinished(); };
    page.onFailed = [this](const GError* error, bool provisional, bool timedOut) {
        webViewFailed(error, provisional, timedOut);
    };
    page.onTitleChanged = [this] { webViewTitleChanged(); };
    page.onURLChanged = [this](const URL& url) {
        if (onURLChanged) {
            onURLChanged(url);
        }
    };
    page.onProgress = [this](std::optional<double> progress) { notifyProgress(progress); };
    page.onHistoryChanged = [this] { refreshNavigationState(); };
}

bool BrowserContentView::decideNavigationPolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return decideResponsePolicy(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The "create" signal decides where a new window's page goes.
        return false;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !*uri) {
        return false;
    }
    // WebKitGTK does not say whether a navigation is the main frame's or a
    // subframe's; each is held to the main frame's rule, so a subframe on another
    // host fails inside the page and only a click of the user leaves the tab.
    const bool mainFrame = true;
    const bool userClick = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                           webkit_navigation_action_is_user_gesture(action);
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool modified = modifiers & (GDK_CONTROL_MASK | GDK_SUPER_MASK | GDK_META_MASK);
    switch (decideContentNavigation(uri, mainFrame, userClick, modified)) {
    case ContentNavigationDecision::allow:
        return false;
    case ContentNavigationDecision::openInNewTab:
        webkit_policy_decision_ignore(decision);
        if (auto url = URL::parse(uri)) {
            openInNewWindow(*url);
        }
        return true;
    case ContentNavigationDecision::openInDefaultBrowser:
        loadLeftTheTab_ = true;
        webkit_policy_decision_ignore(decision);
        DesktopActions::shared().openURL(uri, dynamic_cast<Gtk::Window*>(get_root()));
        return true;
    case ContentNavigationDecision::cancel:
        loadLeftTheTab_ = true;
        webkit_policy_decision_ignore(decision);
        return true;
    }
    return false;
}

bool BrowserContentView::decideResponsePolicy(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) {
        return false;
    }
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    const char* mime = webkit_uri_response_get_mime_type(response);
    if (!mime || contentMIMEEssence(mime) != kestroframeMIMEType) {
        return false;
    }
    const char* uri = webkit_uri_response_get_uri(response);
    auto url = uri ? URL::parse(uri) : std::nullopt;
    if (!url) {
        return false;
    }
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    auto alive = lifetime_.watch();
    const URL handedBack = *url;
    DispatchQueue::main().async([this, alive, handedBack] {
        if (!alive) {
            return;
        }
        if (auto controller = contentHost_.lock()) {
            controller->tabPageView().updateForDisplayedURL(handedBack);
        }
        handedBackURL_ = handedBack;
        reloadInKestroframeView(handedBack);
    });
    return true;
}

void BrowserContentView::openInNewWindow(const URL& url) {
    auto controller = contentHost_.lock();
    if (!controller) {
        return;
    }
    auto opened = controller->openContentWindow(false, true, std::nullopt);
    const URL target = serverSideTarget(url);
    if (opened) {
        opened->tabPageView().navigate(target, std::nullopt, std::nullopt);
    }
}

// A link to one of the session's local forwards names the page on the server:
// the forward's endpoint (else this page's), with the remote page's scheme.
URL BrowserContentView::serverSideTarget(const URL& url) const {
    const std::string host = lowercased(url.host());
    if (!(host == "localhost" || host.starts_with("127.")) || !url.port()) {
        return url;
    }
    std::optional<BrowserSession::RemoteEndpoint> endpoint;
    if (auto current = session()) {
        const auto& reverse = current->reversePortMappings();
        if (auto found = reverse.find(static_cast<int32_t>(*url.port())); found != reverse.end()) {
            endpoint = found->second;
        }
    }
    if (!endpoint) {
        endpoint = remoteEndpoint();
    }
    if (!endpoint) {
        return url;
    }
    URLComponents components(url);
    components.host = endpoint->host;
    components.port = endpoint->port;
    const auto remote = originalRemoteURL();
    components.scheme = remote ? remote->scheme() : !url.scheme().empty() ? url.scheme() : "http";
    return components.url().value_or(url);
}

void BrowserContentView::webViewCommitted() {
    releaseHeldStartPage();
    ++shownPage_;
    currentFavicon_.reset();
    pendingHistoryTitle_.reset();
    if (const char* uri = webkit_web_view_get_uri(webView())) {
        const std::string host = hostOf(uri);
        currentPageTitle_ = host.empty() ? "Loading..." : host;
        setTabTitle(currentPageTitle_, {});
        if (auto url = URL::parse(uri)) {
            if (auto controller = contentHost_.lock()) {
                controller->tabPageView().updateForDisplayedURL(*url);
            }
        }
    }
    refreshNavigationState();
}

void BrowserContentView::webViewFinished() {
    webPage_->disarmLoadTimeout();
    const char* title = webkit_web_view_get_title(webView());
    const char* uri = webkit_web_view_get_uri(webView());
    if (title && *title) {
        currentPageTitle_ = title;
        setTabTitle(currentPageTitle_, currentFavicon_);
    } else if (uri) {
        const std::string host = hostOf(uri);
        currentPageTitle_ = host.empty() ? "Web Content" : host;
        setTabTitle(currentPageTitle_, currentFavicon_);
    }
    if (auto url = uri ? URL::parse(uri) : std::nullopt) {
        if (auto controller = contentHost_.lock()) {
            controller->tabPageView().updateForDisplayedURL(*url);
        }
    }
    pageFinished();
    notifyProgress(std::nullopt);
}

void BrowserContentView::webViewFailed(const GError* error, bool provisional, bool timedOut) {
    if (timedOut) {
        // Our own stop at the time limit: a failure like any other, not a cancellation.
        std::cout << "Web navigation failed: The request timed out." << std::endl;
    } else if (!provisional || isCancellationError(error)) {
        notifyProgress(std::nullopt);
        // A page typed on the start page that left the tab before it had
        // content (a redirect off this machine): the start page stays as it was.
        // Other cancellations (a newer load, a hand-off to the framework) go on.
        if (provisional && std::exchange(loadLeftTheTab_, false) && startPageHeldDuringLoad_) {
            keepStartPageAfterFailedLoad(true);
        }
        return;
    } else {
        std::cout << "Web navigation failed: " << (error ? error->message : "unknown error") << std::endl;
    }
    currentPageTitle_ = "Failed to Load";
    setTabTitle(currentPageTitle_, currentFavicon_);
    notifyProgress(std::nullopt);
    if (startPageHeldDuringLoad_) {
        keepStartPageAfterFailedLoad();
    }
}

// The page never had content: the start page that it was typed on stays, and
// the web view beneath it goes once WebKit's own signal has returned.
void BrowserContentView::keepStartPageAfterFailedLoad(bool restoreStartPage) {
    startPageHeldDuringLoad_ = false;
    shouldShowStartPageOnBack_ = false;
    auto alive = lifetime_.watch();
    DispatchQueue::main().async([this, alive, restoreStartPage] {
        if (!alive || startPageHeldDuringLoad_ || !startPageView_ || !inViewTree(startPageView_.get())) {
            return;
        }
        tearDownWebView();
        setWindowAddresses(std::nullopt, std::nullopt);
        if (restoreStartPage) {
            currentPageTitle_ = "Start Page";
            setTabTitle(currentPageTitle_, {});
            resetWindowAddressBar();
        }
        refreshNavigationState();
    });
}

// ---- Develop commands: WebKitGTK has one inspector window for all three.

void BrowserContentView::showWebInspector() {
    if (webPage_) {
        webPage_->showWebInspector();
    }
}

void BrowserContentView::showJavaScriptConsole() { showWebInspector(); }

void BrowserContentView::showPageResources() { showWebInspector(); }

void BrowserContentView::emptyCaches() {
    if (webPage_) {
        webPage_->emptyCaches();
    }
}

} // namespace wendar
