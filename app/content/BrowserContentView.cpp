#include "app/content/BrowserContentView.h"

#include "app/content/ContentNavigationPolicy.h"
#include "app/window/BrowserWindowController.h"
#include "app/window/DesktopActions.h"

#include <glib/gstdio.h>

#include <iostream>
#include <map>

namespace wendar {

namespace {

constexpr const char* kestroframeMIMEType = "application/vnd.kestroframe";
// Icons larger than this are not kept in the port history.
constexpr gsize maximumFaviconBytes = 512 * 1024;

void labelFor(Gtk::Widget& widget, const std::string& name) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

} // namespace

std::chrono::milliseconds BrowserContentView::loadTimeout = std::chrono::seconds(60);

BrowserContentView::BrowserContentView(bool shouldFocusAddressBarOnStartPage)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), shouldFocusAddressBarOnStartPage_(shouldFocusAddressBarOnStartPage) {
    set_hexpand(true);
    set_vexpand(true);

    // Find bar
    findEntry_.set_hexpand(true);
    findEntry_.set_placeholder_text("Find in page");
    labelFor(findEntry_, "Find in page");
    findPreviousButton_.set_icon_name("go-up-symbolic");
    findPreviousButton_.set_tooltip_text("Previous match");
    labelFor(findPreviousButton_, "Previous match");
    findNextButton_.set_icon_name("go-down-symbolic");
    findNextButton_.set_tooltip_text("Next match");
    labelFor(findNextButton_, "Next match");
    findDoneButton_.set_label("Done");
    labelFor(findCountLabel_, "Matches");
    findBox_.append(findEntry_);
    findBox_.append(findCountLabel_);
    findBox_.append(findPreviousButton_);
    findBox_.append(findNextButton_);
    findBox_.append(findDoneButton_);
    findBar_.set_child(findBox_);
    findBar_.connect_entry(findEntry_);
    findBar_.set_show_close_button(false);
    append(findBar_);
    findEntry_.signal_search_changed().connect([this] { findText(findEntry_.get_text()); });
    findEntry_.signal_activate().connect([this] { findText(findEntry_.get_text()); });
    findNextButton_.signal_clicked().connect([this] { findText(findEntry_.get_text()); });
    findPreviousButton_.signal_clicked().connect([this] { findText(findEntry_.get_text(), true); });
    findDoneButton_.signal_clicked().connect([this] { closeFindBar(); });
    findEntry_.signal_stop_search().connect([this] { closeFindBar(); });

    // Start page
    serverLabel_.add_css_class("title-4");
    serverLabel_.set_margin(12);
    startBox_.append(serverLabel_);
    startPage_.set_vexpand(true);
    startBox_.append(startPage_);
    stack_.add(startBox_, "start");
    logsPage_.set_vexpand(true);
    stack_.add(logsPage_, "logs");

    // Failure page
    failureBox_.set_valign(Gtk::Align::CENTER);
    failureBox_.set_halign(Gtk::Align::CENTER);
    failureBox_.set_margin(24);
    failureIcon_.set_from_icon_name("dialog-warning-symbolic");
    failureIcon_.set_pixel_size(64);
    failureHeading_.set_text("Failed to Load");
    failureHeading_.add_css_class("title-1");
    failureAddress_.set_selectable(true);
    failureAddress_.set_wrap(true);
    failureDetail_.set_wrap(true);
    failureDetail_.set_selectable(true);
    failureDetail_.add_css_class("dim-label");
    failureBox_.append(failureIcon_);
    failureBox_.append(failureHeading_);
    failureBox_.append(failureAddress_);
    failureBox_.append(failureDetail_);
    stack_.add(failureBox_, "failure");
    stack_.add(frameworkBox_, "framework");

    stack_.set_hexpand(true);
    stack_.set_vexpand(true);
    stack_.set_visible_child("start");
    append(stack_);

    // Ctrl+R and F5 reload, Ctrl+F finds, wherever the focus is in the tab.
    auto shortcuts = Gtk::ShortcutController::create();
    shortcuts->set_scope(Gtk::ShortcutScope::MANAGED);
    auto add = [&](const char* trigger, std::function<void()> action) {
        shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string(trigger),
                                                      Gtk::CallbackAction::create([action](Gtk::Widget&, const Glib::VariantBase&) {
                                                          action();
                                                          return true;
                                                      })));
    };
    add("<Control>r", [this] { reload(); });
    add("F5", [this] { reload(); });
    add("<Control>f", [this] { showFindBar(); });
    add_controller(shortcuts);
}

BrowserContentView::~BrowserContentView() {
    *alive_ = false;
    disarmLoadTimeout();
    tearDownWebView();
}

void BrowserContentView::showSession(const std::shared_ptr<BrowserSession>& session) {
    session_ = session;
    serverLabel_.set_text(session ? session->displayHost() : "");
    labelFor(serverLabel_, "Server: " + std::string(serverLabel_.get_text()));
}

std::string BrowserContentView::visiblePage() const { return stack_.get_visible_child_name(); }

void BrowserContentView::setPage(const std::string& name) {
    stack_.set_visible_child(name);
    if (name != "web") {
        closeFindBar();
    }
    notifyHistoryChanged();
}

void BrowserContentView::notifyHistoryChanged() {
    if (onHistoryChanged) {
        onHistoryChanged();
    }
}

void BrowserContentView::notifyProgress(std::optional<double> progress) {
    if (onProgress) {
        onProgress(progress);
    }
}

void BrowserContentView::setTabTitle(const std::string& title) {
    currentPageTitle_ = title;
    if (onTitleChanged) {
        onTitleChanged(title.empty() ? std::nullopt : std::optional<std::string>(title));
    }
}

// ---- Loading: the framework first, then the web view

void BrowserContentView::load(const URL& localURL) {
    lastLoadedURL_ = localURL;
    failedURL_.reset();
    const std::string current = visiblePage();
    if (current == "start") {
        backTarget_ = BuiltInPage::start;
    } else if (current == "logs") {
        backTarget_ = BuiltInPage::logs;
    }
    forwardFrom_ = BuiltInPage::none;
    const uint64_t generation = ++loadGeneration_;
    notifyProgress(0.0);
    spawn(runFrameworkLoad(alive_, this, generation, localURL.absoluteString(), false));
}

Task<void> BrowserContentView::runFrameworkLoad(std::weak_ptr<bool> alive, BrowserContentView* self,
                                                uint64_t generation, std::string url, bool bypassCache) {
    if (alive.expired()) {
        co_return;
    }
    if (!self->canvasView_) {
        self->canvasView_ = std::make_unique<KestroframeView>();
        self->canvasView_->delegate = self;
        self->canvasView_->updateWindowActivationState(true);
    }
    KestroframeView* canvas = self->canvasView_.get();
    std::optional<std::string> failure;
    KestroframeViewLoadResult result = KestroframeViewLoadResult::notKestroframe;
    try {
        std::optional<KestroframeCacheContext> context;
        if (auto session = self->session_.lock()) {
            if (auto endpoint = self->remoteEndpoint()) {
                context = KestroframeCacheContext{session->serverID(), endpoint->host, endpoint->port};
            }
        }
        result = co_await canvas->loadKestroframeContent(url, context, bypassCache);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A newer load of this tab (or the tab's end) makes this outcome moot.
    if (alive.expired() || generation != self->loadGeneration_) {
        co_return;
    }
    if (!failure && result == KestroframeViewLoadResult::loaded) {
        self->tearDownWebView();
        self->currentDocumentURL_ = url;
        self->setPage("framework");
        self->notifyProgress(std::nullopt);
        co_return;
    }
    co_await canvas->shutdownKestroContent();
    if (alive.expired() || generation != self->loadGeneration_) {
        co_return;
    }
    if (self->canvasView_.get() == canvas) {
        self->canvasView_.reset();
    }
    if (!failure) {
        self->loadInWebView(url);
        co_return;
    }
    self->currentDocumentURL_.reset();
    self->notifyProgress(std::nullopt);
    self->showLoadFailure(url, *failure);
}

WebKitNetworkSession* BrowserContentView::networkSession() {
    // One store of cookies and website data per saved server: every forward is
    // on localhost and cookies ignore ports, so servers must not share one.
    static std::map<std::string, WebKitNetworkSession*> sessions;
    std::string serverID = "default";
    if (auto session = session_.lock()) {
        serverID = session->serverID();
    }
    auto found = sessions.find(serverID);
    if (found != sessions.end()) {
        return found->second;
    }
    const std::string base = std::string(g_get_user_data_dir()) + "/wendar/websites/" + serverID;
    const std::string cache = std::string(g_get_user_cache_dir()) + "/wendar/websites/" + serverID;
    g_mkdir_with_parents(base.c_str(), 0700);
    g_mkdir_with_parents(cache.c_str(), 0700);
    WebKitNetworkSession* networkSession = webkit_network_session_new(base.c_str(), cache.c_str());
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(networkSession),
                                                 (base + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    sessions.emplace(serverID, networkSession);
    return networkSession;
}

void BrowserContentView::ensureWebView() {
    if (webView_) {
        return;
    }
    webView_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session",
                                                              networkSession(), nullptr)));
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(webView_), TRUE);
    WebKitWebsiteDataManager* dataManager = webkit_network_session_get_website_data_manager(networkSession());
    webkit_website_data_manager_set_favicons_enabled(dataManager, TRUE);
    Gtk::Widget* widget = Glib::wrap(GTK_WIDGET(webView_));
    widget->set_hexpand(true);
    widget->set_vexpand(true);
    labelFor(*widget, "Web page");
    stack_.add(*widget, "web");

    auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
        webViewHandlers_.push_back(g_signal_connect(instance, signal, callback, this));
    };
    connect(webView_, "decide-policy", G_CALLBACK(decidePolicy));
    connect(webView_, "load-changed", G_CALLBACK(loadChanged));
    connect(webView_, "load-failed", G_CALLBACK(loadFailed));
    connect(webView_, "notify::uri", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                auto* self = static_cast<BrowserContentView*>(data);
                const char* uri = webkit_web_view_get_uri(view);
                if (uri && self->onURLChanged && self->visiblePage() == "web") {
                    if (auto url = URL::parse(uri)) {
                        self->onURLChanged(*url);
                    }
                }
            }));
    connect(webView_, "notify::estimated-load-progress", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                auto* self = static_cast<BrowserContentView*>(data);
                if (webkit_web_view_is_loading(view)) {
                    self->notifyProgress(webkit_web_view_get_estimated_load_progress(view));
                }
            }));
    connect(webView_, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                const char* title = webkit_web_view_get_title(view);
                if (title && *title) {
                    static_cast<BrowserContentView*>(data)->setTabTitle(title);
                }
            }));
    connect(webView_, "notify::favicon", G_CALLBACK(+[](WebKitWebView*, GParamSpec*, gpointer data) {
                static_cast<BrowserContentView*>(data)->recordFavicon();
            }));
    connect(webkit_web_view_get_back_forward_list(webView_), "changed",
            G_CALLBACK(+[](WebKitBackForwardList*, gpointer, gpointer, gpointer data) {
                static_cast<BrowserContentView*>(data)->notifyHistoryChanged();
            }));
    WebKitFindController* finder = webkit_web_view_get_find_controller(webView_);
    connect(finder, "counted-matches", G_CALLBACK(+[](WebKitFindController*, guint count, gpointer data) {
                auto* self = static_cast<BrowserContentView*>(data);
                self->findMatchCount_ = count;
                self->findCountLabel_.set_text(count == 1 ? "1 match" : std::to_string(count) + " matches");
            }));
    connect(finder, "failed-to-find-text", G_CALLBACK(+[](WebKitFindController*, gpointer data) {
                auto* self = static_cast<BrowserContentView*>(data);
                self->findMatchCount_ = 0;
                self->findCountLabel_.set_text("Not found");
                DesktopActions::shared().beep(self);
            }));
}

void BrowserContentView::tearDownWebView() {
    if (!webView_) {
        return;
    }
    closeFindBar();
    webkit_web_view_stop_loading(webView_);
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(webView_), this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(webView_), this);
    webViewHandlers_.clear();
    stack_.remove(*Glib::wrap(GTK_WIDGET(webView_)));
    g_object_unref(webView_);
    webView_ = nullptr;
    notifyProgress(std::nullopt);
}

void BrowserContentView::loadInWebView(const std::string& url) {
    currentDocumentURL_.reset();
    ensureWebView();
    setPage("web");
    webkit_web_view_load_uri(webView_, url.c_str());
    armLoadTimeout();
    notifyProgress(0.0);
    setTabTitle("Loading...");
}

// WebKit has no request timeout of its own: a load that has not finished in
// time is stopped and reported like any other failure.
void BrowserContentView::armLoadTimeout() {
    disarmLoadTimeout();
    timedOut_ = false;
    loadTimeoutConnection_ = Glib::signal_timeout().connect(
        [this] {
            if (webView_ && webkit_web_view_is_loading(webView_)) {
                timedOut_ = true;
                webkit_web_view_stop_loading(webView_);
            }
            return false;
        },
        static_cast<unsigned>(loadTimeout.count()));
}

void BrowserContentView::disarmLoadTimeout() { loadTimeoutConnection_.disconnect(); }

gboolean BrowserContentView::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<BrowserContentView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            return FALSE;
        }
        WebKitURIResponse* uriResponse = webkit_response_policy_decision_get_response(response);
        const char* mime = webkit_uri_response_get_mime_type(uriResponse);
        const char* uri = webkit_uri_response_get_uri(uriResponse);
        if (mime && uri && contentMIMEEssence(mime) == kestroframeMIMEType) {
            webkit_policy_decision_ignore(decision);
            // Framework content goes back to the framework, once per load: a
            // framework that declines it again leaves the failure page.
            std::string url = uri;
            Glib::signal_idle().connect_once([alive = std::weak_ptr<bool>(self->alive_), self, url] {
                if (alive.expired()) {
                    return;
                }
                self->showLoadFailure(url, "The content framework declined framework content.");
            });
            return TRUE;
        }
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri) {
        return FALSE;
    }
    const bool mainFrame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    const bool userClick = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                           webkit_navigation_action_is_user_gesture(action);
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool modified = modifiers & (GDK_CONTROL_MASK | GDK_SUPER_MASK | GDK_META_MASK);
    // A link with a target of a new window counts as a click in the main frame.
    const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    switch (decideContentNavigation(uri, mainFrame || newWindow, userClick, modified || newWindow)) {
    case ContentNavigationDecision::allow:
        if (newWindow) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    case ContentNavigationDecision::openInNewTab:
        webkit_policy_decision_ignore(decision);
        self->openInNewTab(uri);
        return TRUE;
    case ContentNavigationDecision::openInDefaultBrowser:
        webkit_policy_decision_ignore(decision);
        DesktopActions::shared().openURL(uri, dynamic_cast<Gtk::Window*>(self->get_root()));
        return TRUE;
    case ContentNavigationDecision::cancel:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void BrowserContentView::openInNewTab(const std::string& uri) {
    auto controller = windowController.lock();
    auto url = URL::parse(uri);
    if (!controller || !url) {
        return;
    }
    auto newController = controller->openNewWindow(false, true, std::nullopt);
    if (!newController) {
        return;
    }
    // A forwarded local address opens under its endpoint on the server.
    URL target = *url;
    if (auto session = controller->session; session && url->port()) {
        const auto& reverse = session->reversePortMappings();
        auto found = reverse.find(*url->port());
        if (found != reverse.end()) {
            const std::string scheme = url->scheme().empty() ? "http" : url->scheme();
            std::string path = uri.substr(std::min(uri.size(), uri.find('/', uri.find("//") + 2)));
            if (auto remote = URL::parse(scheme + "://" + found->second.host + ":" +
                                         std::to_string(found->second.port) + path)) {
                target = *remote;
            }
        }
    }
    newController->tabPageView().navigate(target, std::nullopt, std::nullopt);
}

void BrowserContentView::loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<BrowserContentView*>(data);
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        self->notifyProgress(0.0);
        break;
    case WEBKIT_LOAD_COMMITTED:
        if (const char* uri = webkit_web_view_get_uri(view)) {
            std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr),
                                                                 g_uri_unref);
            const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
            self->setTabTitle(host && *host ? host : "Loading...");
        }
        self->notifyHistoryChanged();
        break;
    case WEBKIT_LOAD_FINISHED:
        self->disarmLoadTimeout();
        self->pageFinished();
        self->notifyProgress(std::nullopt);
        break;
    default:
        break;
    }
}

gboolean BrowserContentView::loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<BrowserContentView*>(data);
    const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                           g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    if (self->timedOut_) {
        self->timedOut_ = false;
        std::cout << "Web navigation failed: The request timed out." << std::endl;
        self->showLoadFailure(uri ? uri : "", "The request timed out.");
        self->notifyProgress(std::nullopt);
        return TRUE;
    }
    if (!cancelled) {
        std::cout << "Web navigation failed: " << error->message << std::endl;
        self->setTabTitle("Failed to Load");
    }
    self->notifyProgress(std::nullopt);
    return FALSE;
}

// After each finished load: the title and icon go to the tab and, for a
// forwarded page, to the session's port history with where they came from.
void BrowserContentView::pageFinished() {
    const char* title = webkit_web_view_get_title(webView_);
    std::string text = title && *title ? title : "";
    if (text.empty()) {
        const char* uri = webkit_web_view_get_uri(webView_);
        std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr,
                                                             g_uri_unref);
        const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
        text = host && *host ? host : "Web Content";
    }
    setTabTitle(text);
    auto controller = windowController.lock();
    auto session = session_.lock();
    auto endpoint = remoteEndpoint();
    if (!controller || !session || !endpoint) {
        return;
    }
    auto& page = controller->tabPageView();
    if (page.pendingTitleSource && title && *title) {
        const auto source = *page.pendingTitleSource;
        page.pendingTitleSource.reset();
        std::string trimmed = Glib::ustring(title).raw();
        trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
        trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
        if (!trimmed.empty()) {
            session->setHistoryTitle(*endpoint, trimmed, source);
        }
    }
    recordFavicon();
}

// The icon as WebKit resolved it for the page, kept only for a page of a
// forward and only within a size cap.
void BrowserContentView::recordFavicon() {
    if (!webView_) {
        return;
    }
    GdkTexture* favicon = webkit_web_view_get_favicon(webView_);
    auto controller = windowController.lock();
    if (controller) {
        controller->tabPageView().setAddressBarTitle(
            currentPageTitle_.empty() ? std::nullopt : std::optional<std::string>(currentPageTitle_),
            favicon ? Glib::wrap(GDK_PAINTABLE(favicon), true) : Glib::RefPtr<Gdk::Paintable>());
    }
    auto session = session_.lock();
    auto endpoint = remoteEndpoint();
    if (!favicon || !controller || !session || !endpoint || !controller->tabPageView().pendingFaviconSource) {
        return;
    }
    GBytes* png = gdk_texture_save_to_png_bytes(favicon);
    gsize size = 0;
    const auto* bytes = static_cast<const uint8_t*>(g_bytes_get_data(png, &size));
    if (size > 0 && size <= maximumFaviconBytes) {
        const auto source = *controller->tabPageView().pendingFaviconSource;
        controller->tabPageView().pendingFaviconSource.reset();
        session->setHistoryFavicon(*endpoint, std::vector<uint8_t>(bytes, bytes + size), source);
    }
    g_bytes_unref(png);
}

// ---- Failure page

void BrowserContentView::showLoadFailure(const std::string& url, const std::string& message) {
    failedURL_ = url;
    std::string address = url;
    if (auto controller = windowController.lock(); controller && controller->tabPageView().originalRemoteURL()) {
        address = controller->tabPageView().originalRemoteURL()->absoluteString() + "\n(" + url + ")";
    }
    failureAddress_.set_text(address);
    failureDetail_.set_text(message);
    labelFor(failureBox_, "Failed to Load: " + message);
    setPage("failure");
    setTabTitle("Failed to Load");
}

// ---- Switching and history

void BrowserContentView::showStartPage() {
    if (visiblePage() == "web" || visiblePage() == "framework" || visiblePage() == "failure") {
        forwardFrom_ = BuiltInPage::start;
    }
    setPage("start");
    setTabTitle("Start Page");
}

void BrowserContentView::showBackendLogsPage(const std::string& backendIdentifier) {
    if (visiblePage() == "start") {
        backTarget_ = BuiltInPage::start;
    }
    logsPage_.updateBackendLogs(cachedBackendLogStatuses, cachedBackendLogs);
    (void)backendIdentifier;
    setPage("logs");
    setTabTitle("Backend Logs");
}

bool BrowserContentView::canGoBack() const {
    const std::string page = visiblePage();
    if (page == "web" && webView_ && webkit_web_view_can_go_back(webView_)) {
        return true;
    }
    if (page == "logs") {
        return true;
    }
    return page != "start" && backTarget_ != BuiltInPage::none;
}

bool BrowserContentView::canGoForward() const {
    const std::string page = visiblePage();
    if (page == "web") {
        return webView_ && webkit_web_view_can_go_forward(webView_);
    }
    return (page == "start" || page == "logs") && forwardFrom_ != BuiltInPage::none &&
           (webView_ || lastLoadedURL_);
}

void BrowserContentView::goBack() {
    const std::string page = visiblePage();
    if (page == "web" && webView_ && webkit_web_view_can_go_back(webView_)) {
        webkit_web_view_go_back(webView_);
        return;
    }
    if (page == "logs") {
        forwardFrom_ = BuiltInPage::none;
        setPage("start");
        setTabTitle("Start Page");
        return;
    }
    if (backTarget_ == BuiltInPage::logs) {
        forwardFrom_ = BuiltInPage::logs;
        setPage("logs");
        setTabTitle("Backend Logs");
    } else if (backTarget_ == BuiltInPage::start) {
        showStartPage();
    }
}

void BrowserContentView::goForward() {
    const std::string page = visiblePage();
    if (page == "web") {
        if (webView_) {
            webkit_web_view_go_forward(webView_);
        }
        return;
    }
    if (forwardFrom_ == BuiltInPage::none) {
        return;
    }
    forwardFrom_ = BuiltInPage::none;
    if (webView_) {
        setPage("web");
        const char* title = webkit_web_view_get_title(webView_);
        setTabTitle(title && *title ? title : "Web Content");
        if (const char* uri = webkit_web_view_get_uri(webView_); uri && onURLChanged) {
            if (auto url = URL::parse(uri)) {
                onURLChanged(*url);
            }
        }
    } else if (lastLoadedURL_) {
        load(*lastLoadedURL_);
    }
}

void BrowserContentView::reload() {
    const std::string page = visiblePage();
    if (page == "web" && webView_) {
        webkit_web_view_reload(webView_);
        armLoadTimeout();
    } else if (page == "failure" && failedURL_) {
        if (auto url = URL::parse(*failedURL_)) {
            load(*url);
        }
    } else if (page == "framework" && lastLoadedURL_) {
        load(*lastLoadedURL_);
    }
}

std::optional<URL> BrowserContentView::currentURL() const {
    if (visiblePage() == "web" && webView_) {
        const char* uri = webkit_web_view_get_uri(webView_);
        return uri ? URL::parse(uri) : std::nullopt;
    }
    if (visiblePage() == "framework" && currentDocumentURL_) {
        return URL::parse(*currentDocumentURL_);
    }
    return std::nullopt;
}

std::optional<std::string> BrowserContentView::title() const {
    if (currentPageTitle_.empty()) {
        return std::nullopt;
    }
    return currentPageTitle_;
}

// ---- Find bar

void BrowserContentView::showFindBar() {
    if (visiblePage() != "web" || !webView_) {
        DesktopActions::shared().beep(this);
        return;
    }
    findBar_.set_search_mode(true);
    findEntry_.grab_focus();
}

void BrowserContentView::closeFindBar() {
    if (webView_) {
        webkit_find_controller_search_finish(webkit_web_view_get_find_controller(webView_));
    }
    findBar_.set_search_mode(false);
    findMatchCount_.reset();
    findCountLabel_.set_text("");
}

void BrowserContentView::findText(const std::string& text, bool backwards) {
    if (!webView_) {
        return;
    }
    WebKitFindController* finder = webkit_web_view_get_find_controller(webView_);
    if (text.empty()) {
        webkit_find_controller_search_finish(finder);
        findMatchCount_.reset();
        findCountLabel_.set_text("");
        return;
    }
    guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    if (backwards) {
        options |= WEBKIT_FIND_OPTIONS_BACKWARDS;
    }
    const char* current = webkit_find_controller_get_search_text(finder);
    if (current && text == current && findMatchCount_ && *findMatchCount_ > 0) {
        if (backwards) {
            webkit_find_controller_search_previous(finder);
        } else {
            webkit_find_controller_search_next(finder);
        }
        return;
    }
    webkit_find_controller_count_matches(finder, text.c_str(), options, G_MAXUINT);
    webkit_find_controller_search(finder, text.c_str(), options, G_MAXUINT);
}

// ---- Develop commands: WebKitGTK has one inspector window for all three.

void BrowserContentView::showWebInspector() {
    if (visiblePage() == "web" && webView_) {
        webkit_web_inspector_show(webkit_web_view_get_inspector(webView_));
    }
}

void BrowserContentView::showJavaScriptConsole() { showWebInspector(); }

void BrowserContentView::showPageResources() { showWebInspector(); }

void BrowserContentView::emptyCaches() {
    if (visiblePage() != "web" || !webView_) {
        return;
    }
    WebKitWebsiteDataManager* manager = webkit_network_session_get_website_data_manager(
        webkit_web_view_get_network_session(webView_));
    const auto types = static_cast<WebKitWebsiteDataTypes>(
        WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE |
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

// ---- Session

BrowserSessionStartPage* BrowserContentView::startPageView() { return &startPage_; }

BrowserSessionLogsPage* BrowserContentView::backendLogsView() {
    return visiblePage() == "logs" ? &logsPage_ : nullptr;
}

std::optional<BrowserSession::RemoteEndpoint> BrowserContentView::remoteEndpoint() const {
    if (auto controller = windowController.lock()) {
        return controller->tabPageView().remoteEndpoint();
    }
    return remoteEndpoint_;
}

void BrowserContentView::updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                                 const std::vector<BackendLogsSnapshot>& snapshots) {
    cachedBackendLogs = snapshots;
    cachedBackendLogStatuses = statuses;
    if (BrowserSessionLogsPage* logsPage = backendLogsView()) {
        logsPage->updateBackendLogs(cachedBackendLogStatuses, cachedBackendLogs);
    }
}

// ---- Framework view

void BrowserContentView::kestroframeViewDidUpdatePageTitle(KestroframeView&, const std::optional<std::string>& title) {
    if (title && !title->empty()) {
        setTabTitle(*title);
    }
}

void BrowserContentView::kestroframeViewDidUpdateFavicon(KestroframeView&, const std::optional<KestroframeImage>&) {}

void BrowserContentView::kestroframeViewDidUpdateStartPageMetadata(KestroframeView&,
                                                                   const KestroframeStartPageMetadata& metadata) {
    auto session = session_.lock();
    auto endpoint = remoteEndpoint();
    if (!session || !endpoint) {
        return;
    }
    auto controller = windowController.lock();
    if (!controller) {
        return;
    }
    auto& page = controller->tabPageView();
    if (metadata.title && !metadata.title->empty() && page.pendingTitleSource) {
        const auto source = *page.pendingTitleSource;
        page.pendingTitleSource.reset();
        session->setHistoryTitle(*endpoint, metadata.title, source);
    }
    if (metadata.icon && !metadata.icon->data.empty() && metadata.icon->data.size() <= maximumFaviconBytes &&
        page.pendingFaviconSource) {
        const auto source = *page.pendingFaviconSource;
        page.pendingFaviconSource.reset();
        session->setHistoryFavicon(*endpoint, metadata.icon->data, source);
    }
}

void BrowserContentView::kestroframeViewDidRequestOpenWindow(KestroframeView&, const std::string& urlString,
                                                             const std::optional<std::string>& displayString,
                                                             const std::optional<std::pair<double, double>>&) {
    auto controller = windowController.lock();
    auto url = URL::parse(urlString);
    if (!controller || !url) {
        return;
    }
    if (auto newController = controller->openNewWindow(false, true, std::nullopt)) {
        newController->tabPageView().navigate(*url, std::nullopt, displayString);
    }
}

} // namespace wendar
