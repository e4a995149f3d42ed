// The web view that shows every page the framework declines: its creation, its
// navigation and response policy, its events, and the develop commands.

#include "app/content/BrowserContentView.h"
#include "app/content/ContentNavigationPolicy.h"
#include "app/content/WarmWebProcess.h"
#include "app/window/BrowserWindowController.h"
#include "app/window/DesktopActions.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/URLComponents.h"
#include "platform/values/UnicodeText.h"

#include <glib/gstdio.h>

#include <iostream>
#include <map>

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

// One store of cookies and website data per saved server: every forward is on
// localhost and cookies ignore ports, so two servers must never share one.
WebKitNetworkSession* BrowserContentView::networkSession() const {
    static std::map<std::string, WebKitNetworkSession*> sessions;
    auto current = session();
    const std::string serverID = current ? current->serverID() : "no-server";
    if (auto found = sessions.find(serverID); found != sessions.end()) {
        return found->second;
    }
    const std::string data = std::string(g_get_user_data_dir()) + "/wendar/websites/" + serverID;
    const std::string cache = std::string(g_get_user_cache_dir()) + "/wendar/websites/" + serverID;
    g_mkdir_with_parents(data.c_str(), 0700);
    g_mkdir_with_parents(cache.c_str(), 0700);
    WebKitNetworkSession* networkSession = webkit_network_session_new(data.c_str(), cache.c_str());
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(networkSession),
                                                 (data + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    sessions.emplace(serverID, networkSession);
    return networkSession;
}

void BrowserContentView::loadInWebView(const URL& url) {
    dropErrorPage();
    currentDocumentURL_.reset();
    if (canvasView_) {
        dropCanvasView(true);
    }
    if (!webView_) {
        createWebView();
    }
    if (gtk_widget_get_parent(GTK_WIDGET(webView_)) != GTK_WIDGET(gobj())) {
        addPage(*Glib::wrap(GTK_WIDGET(webView_)));
    }
    if (startPageHeldDuringLoad_ && startPageView_ && inViewTree(startPageView_.get())) {
        // Beneath the start page until the page commits.
        gtk_widget_insert_before(GTK_WIDGET(webView_), GTK_WIDGET(gobj()), GTK_WIDGET(startPageView_->gobj()));
    }
    webkit_web_view_load_uri(webView_, url.absoluteString().c_str());
    armLoadTimeout();
    notifyProgress(0.0);
    if (auto controller = windowController_.lock()) {
        controller->setTabTitle("Loading...");
    }
}

void BrowserContentView::createWebView() {
    // A related view of the server's warm process shares that process and its
    // network session, so the first page need not wait for a process to start.
    prepareWebProcess();
    webView_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
        warmWebProcess_ ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", warmWebProcess_->relatedView(), nullptr)
                        : g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", networkSession(), nullptr)));
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(webView_), TRUE);
    gtk_widget_set_hexpand(GTK_WIDGET(webView_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(webView_), TRUE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(webView_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Web page", -1);
    observeWebView();
}

void BrowserContentView::observeWebView() {
    auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
        webViewHandlers_.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
    };
    connect(webView_, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) -> gboolean {
                return static_cast<BrowserContentView*>(data)->decideNavigationPolicy(decision, type);
            }));
    connect(webView_, "create",
            G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                auto* self = static_cast<BrowserContentView*>(data);
                WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                auto url = uri ? URL::parse(uri) : std::nullopt;
                if (!url) {
                    return nullptr;
                }
                // A page's window.open() or target="_blank": a local page opens in a new
                // tab, another http(s) page in the default browser only when the user clicked.
                const bool userClick =
                    webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                    webkit_navigation_action_is_user_gesture(action);
                switch (decideContentNavigation(uri, true, userClick, true)) {
                case ContentNavigationDecision::allow:
                case ContentNavigationDecision::openInNewTab:
                    self->openInNewWindow(*url);
                    break;
                case ContentNavigationDecision::openInDefaultBrowser:
                    DesktopActions::shared().openURL(uri, dynamic_cast<Gtk::Window*>(self->get_root()));
                    break;
                case ContentNavigationDecision::cancel:
                    break;
                }
                return nullptr;
            }));
    connect(webView_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                auto* self = static_cast<BrowserContentView*>(data);
                switch (event) {
                case WEBKIT_LOAD_STARTED:
                    self->webLoadFailed_ = false;
                    // The limit counts from the request that WebKit really sends; on a
                    // busy machine that can come well after the load was asked for.
                    self->armLoadTimeout();
                    self->notifyProgress(0.0);
                    break;
                case WEBKIT_LOAD_COMMITTED:
                    self->webViewCommitted();
                    break;
                case WEBKIT_LOAD_FINISHED:
                    // WebKitGTK ends a failed load with "finished" too; that one finished nothing.
                    if (self->webLoadFailed_) {
                        self->webLoadFailed_ = false;
                    } else {
                        self->webViewFinished();
                    }
                    break;
                default:
                    break;
                }
            }));
    connect(webView_, "load-failed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) -> gboolean {
                static_cast<BrowserContentView*>(data)->webViewFailed(error, event != WEBKIT_LOAD_COMMITTED);
                // WebKit's own error page would replace the page that stays.
                return TRUE;
            }));
    connect(webView_, "notify::title", G_CALLBACK(+[](WebKitWebView*, GParamSpec*, gpointer data) {
                static_cast<BrowserContentView*>(data)->webViewTitleChanged();
            }));
    connect(webView_, "notify::uri", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                auto* self = static_cast<BrowserContentView*>(data);
                const char* uri = webkit_web_view_get_uri(view);
                if (auto url = uri ? URL::parse(uri) : std::nullopt; url && self->onURLChanged) {
                    self->onURLChanged(*url);
                }
            }));
    connect(webView_, "notify::estimated-load-progress",
            G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                auto* self = static_cast<BrowserContentView*>(data);
                if (webkit_web_view_is_loading(view)) {
                    self->notifyProgress(webkit_web_view_get_estimated_load_progress(view));
                } else {
                    self->notifyProgress(std::nullopt);
                }
            }));
    connect(webkit_web_view_get_back_forward_list(webView_), "changed",
            G_CALLBACK(+[](WebKitBackForwardList*, gpointer, gpointer, gpointer data) {
                static_cast<BrowserContentView*>(data)->refreshNavigationState();
            }));
    WebKitFindController* finder = webkit_web_view_get_find_controller(webView_);
    connect(finder, "found-text", G_CALLBACK(+[](WebKitFindController*, guint, gpointer data) {
                auto* self = static_cast<BrowserContentView*>(data);
                self->showFindResult(true, self->findBeepPending_);
            }));
    connect(finder, "failed-to-find-text", G_CALLBACK(+[](WebKitFindController*, gpointer data) {
                auto* self = static_cast<BrowserContentView*>(data);
                self->findMatchCount_ = 0;
                self->showFindResult(false, self->findBeepPending_);
            }));
    connect(finder, "counted-matches", G_CALLBACK(+[](WebKitFindController*, guint count, gpointer data) {
                static_cast<BrowserContentView*>(data)->findMatchCount_ = count;
            }));
}

// WebKit has no request timeout of its own: a load that has not finished in
// time is stopped and reported as timed out.
void BrowserContentView::armLoadTimeout() {
    disarmLoadTimeout();
    loadTimedOut_ = false;
    loadTimeoutConnection_ = Glib::signal_timeout().connect(
        [this] {
            if (webView_ && webkit_web_view_is_loading(webView_)) {
                loadTimedOut_ = true;
                webkit_web_view_stop_loading(webView_);
            }
            return false;
        },
        static_cast<unsigned>(loadTimeout.count()));
}

void BrowserContentView::disarmLoadTimeout() { loadTimeoutConnection_.disconnect(); }

bool BrowserContentView::isCancellationError(const GError* error) {
    return error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                     g_error_matches(error, WEBKIT_POLICY_ERROR,
                                     WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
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
        webkit_policy_decision_ignore(decision);
        DesktopActions::shared().openURL(uri, dynamic_cast<Gtk::Window*>(get_root()));
        return true;
    case ContentNavigationDecision::cancel:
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
    std::weak_ptr<bool> alive = alive_;
    const URL handedBack = *url;
    DispatchQueue::main().async([this, alive, handedBack] {
        if (alive.expired()) {
            return;
        }
        if (auto controller = windowController_.lock()) {
            controller->tabPageView().updateForDisplayedURL(handedBack);
        }
        handedBackURL_ = handedBack;
        reloadInKestroframeView(handedBack);
    });
    return true;
}

void BrowserContentView::openInNewWindow(const URL& url) {
    auto controller = windowController_.lock();
    if (!controller) {
        return;
    }
    auto opened = controller->openNewWindow(false, true, std::nullopt);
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
    currentFavicon_.reset();
    pendingHistoryTitle_.reset();
    if (const char* uri = webkit_web_view_get_uri(webView_)) {
        const std::string host = hostOf(uri);
        currentPageTitle_ = host.empty() ? "Loading..." : host;
        setTabTitle(currentPageTitle_, {});
        if (auto url = URL::parse(uri)) {
            if (auto controller = windowController_.lock()) {
                controller->tabPageView().updateForDisplayedURL(*url);
            }
        }
    }
    refreshNavigationState();
}

void BrowserContentView::webViewFinished() {
    disarmLoadTimeout();
    const char* title = webkit_web_view_get_title(webView_);
    const char* uri = webkit_web_view_get_uri(webView_);
    if (title && *title) {
        currentPageTitle_ = title;
        setTabTitle(currentPageTitle_, currentFavicon_);
    } else if (uri) {
        const std::string host = hostOf(uri);
        currentPageTitle_ = host.empty() ? "Web Content" : host;
        setTabTitle(currentPageTitle_, currentFavicon_);
    }
    if (auto url = uri ? URL::parse(uri) : std::nullopt) {
        if (auto controller = windowController_.lock()) {
            controller->tabPageView().updateForDisplayedURL(*url);
        }
    }
    pageFinished();
    notifyProgress(std::nullopt);
}

void BrowserContentView::webViewFailed(const GError* error, bool provisional) {
    disarmLoadTimeout();
    webLoadFailed_ = true;
    if (loadTimedOut_) {
        // Our own stop at the time limit: a failure like any other, not a cancellation.
        loadTimedOut_ = false;
        std::cout << "Web navigation failed: The request timed out." << std::endl;
    } else if (!provisional || isCancellationError(error)) {
        notifyProgress(std::nullopt);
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
void BrowserContentView::keepStartPageAfterFailedLoad() {
    startPageHeldDuringLoad_ = false;
    shouldShowStartPageOnBack_ = false;
    std::weak_ptr<bool> alive = alive_;
    DispatchQueue::main().async([this, alive] {
        if (alive.expired() || startPageHeldDuringLoad_ || !startPageView_ || !inViewTree(startPageView_.get())) {
            return;
        }
        tearDownWebView();
        setWindowAddresses(std::nullopt, std::nullopt);
        refreshNavigationState();
    });
}

// ---- Develop commands: WebKitGTK has one inspector window for all three.

void BrowserContentView::showWebInspector() {
    if (!webView_) {
        return;
    }
    if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(webView_)) {
        webkit_web_inspector_show(inspector);
    }
}

void BrowserContentView::showJavaScriptConsole() { showWebInspector(); }

void BrowserContentView::showPageResources() { showWebInspector(); }

void BrowserContentView::emptyCaches() {
    if (!webView_) {
        return;
    }
    WebKitWebsiteDataManager* manager =
        webkit_network_session_get_website_data_manager(webkit_web_view_get_network_session(webView_));
    const auto types = static_cast<WebKitWebsiteDataTypes>(
        WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
        WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE | WEBKIT_WEBSITE_DATA_DOM_CACHE |
        WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS);
    webkit_website_data_manager_clear(
        manager, types, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr)) {
                std::cout << "Caches cleared successfully" << std::endl;
            }
        },
        nullptr);
}

} // namespace wendar
