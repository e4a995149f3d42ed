#include "app/content/BrowserContentView.h"

#include "app/content/ServerWebsiteData.h"
#include "app/content/ServerWebsiteDataStores.h"
#include "app/content/WarmWebProcess.h"
#include "app/window/BrowserContentHost.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/UUID.h"

namespace wendar {

std::chrono::milliseconds BrowserContentView::loadTimeout = std::chrono::seconds(60);

BrowserContentView::BrowserContentView(bool shouldFocusAddressBarOnStartPage, ServerWebsiteDataStores& websiteData)
    : websiteDataStores_(websiteData), shouldFocusAddressBarOnStartPage_(shouldFocusAddressBarOnStartPage),
      backendLogsSubscriptionToken_(UUID::random().uuidString()) {
    set_hexpand(true);
    set_vexpand(true);
    set_focusable(true);
    base_.set_hexpand(true);
    base_.set_vexpand(true);
    set_child(base_);
    gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Page content", -1);

    signal_map().connect([this] { updateWindowKeyState(); });
    signal_unmap().connect([this] { updateWindowKeyState(); });

    showStartPage(false);
    installKeyboardShortcuts();
}

BrowserContentView::~BrowserContentView() {
    lifetime_.renew();
    // The tab's page is going too: tell it nothing more.
    onURLChanged = nullptr;
    onProgress = nullptr;
    onTitleChanged = nullptr;
    onHistoryChanged = nullptr;
    windowActiveConnection_.disconnect();
    windowRealizeConnection_.disconnect();
    surfaceStateConnection_.disconnect();
    warmWebProcessStart_.disconnect();
    tearDownWebView();
    if (canvasView_) {
        dropCanvasView(true);
    }
    dropExternalContentView();
}

std::shared_ptr<BrowserSession> BrowserContentView::session() const {
    auto controller = contentHost_.lock();
    return controller ? controller->tabSession() : nullptr;
}

void BrowserContentView::setContentHost(const std::shared_ptr<BrowserContentHost>& host) {
    if (contentHost_.lock() == host) {
        return;
    }
    // The toolbar's reload reaches the content view through the window it
    // belongs to, so a new window is all the observing there is.
    contentHost_ = host;
    refreshNavigationState();
}

// The start page is up and the user is about to ask for a page: WebKit's process for the server is started
// now, so that the page need not wait for it.
void BrowserContentView::prepareWebProcess() {
    auto current = session();
    if (current && !warmWebProcess_) {
        warmWebProcess_ = websiteDataStores_.forServer(current->serverID())->warmWebProcess();
    }
}

// Making the server's first web view is WebKit's own set-up (its network session,
// settings and the view), which would hold up the start page's first frame: it
// waits for the main loop to be idle. A page asked for before then starts the
// process at once (createWebView).
void BrowserContentView::prepareWebProcessAfterFirstFrame() {
    if (warmWebProcess_ || warmWebProcessStart_.connected() || !session()) {
        return;
    }
    warmWebProcessStart_ = Glib::signal_idle().connect(
        [this] {
            // A tab closed in the meantime has left its window.
            if (get_root()) {
                prepareWebProcess();
            }
            return false;
        },
        Glib::PRIORITY_LOW);
}

// ---- The view tree

bool BrowserContentView::inViewTree(const Gtk::Widget* page) const { return page && page->get_parent() == this; }

bool BrowserContentView::holdsKeyboardFocus() {
    Gtk::Root* root = get_root();
    Gtk::Widget* focus = root ? root->get_focus() : nullptr;
    return root && (!focus || focus == this || focus->is_ancestor(*this));
}

void BrowserContentView::addPage(Gtk::Widget& page) {
    page.set_halign(Gtk::Align::FILL);
    page.set_valign(Gtk::Align::FILL);
    add_overlay(page);
    // The find bar stays the topmost child.
    findBar_.raise();
}

void BrowserContentView::removePage(Gtk::Widget* page) {
    if (inViewTree(page)) {
        remove_overlay(*page);
    }
}

std::string BrowserContentView::visiblePage() const {
    // The topmost page is what the user sees.
    for (Gtk::Widget* child = const_cast<BrowserContentView*>(this)->get_last_child(); child;
         child = child->get_prev_sibling()) {
        if (child == findBar_.container() || child == &base_) {
            continue;
        }
        if (child == startPageView_.get()) {
            return "start";
        }
        if (child == backendLogsView_.get()) {
            return "logs";
        }
        if (child == errorPageView_.get()) {
            return "failure";
        }
        if (webView() && child->gobj() == GTK_WIDGET(webView())) {
            return "web";
        }
    }
    if (currentDocumentURL_ && canvasView_) {
        return "framework";
    }
    return "none";
}

std::optional<URL> BrowserContentView::currentURL() const {
    if (webView()) {
        if (const char* uri = webkit_web_view_get_uri(webView())) {
            return URL::parse(uri);
        }
    }
    return currentDocumentURL_;
}

std::optional<std::string> BrowserContentView::title() const {
    if (currentPageTitle_.empty()) {
        return std::nullopt;
    }
    return currentPageTitle_;
}

// ---- What the window shows of the page

void BrowserContentView::notifyProgress(std::optional<double> progress, bool animated) {
    if (windowClosed_) {
        return;
    }
    if (auto controller = contentHost_.lock()) {
        controller->tabPageView().setLoadingProgress(progress, animated);
    } else if (onProgress) {
        onProgress(progress);
    }
}

void BrowserContentView::refreshNavigationState() {
    if (!g_main_context_is_owner(g_main_context_default())) {
        auto alive = lifetime_.watch();
        DispatchQueue::main().async([this, alive] {
            if (alive) {
                refreshNavigationState();
            }
        });
        return;
    }
    if (onHistoryChanged) {
        onHistoryChanged();
    }
}

void BrowserContentView::resetWindowAddressBar() {
    if (windowClosed_) {
        return;
    }
    if (auto controller = contentHost_.lock()) {
        controller->tabPageView().resetAddressBar();
    }
}

std::optional<URL> BrowserContentView::originalRemoteURL() const {
    auto controller = contentHost_.lock();
    return controller ? controller->tabPageView().originalRemoteURL() : std::nullopt;
}

std::optional<BrowserSession::RemoteEndpoint> BrowserContentView::remoteEndpoint() const {
    auto controller = contentHost_.lock();
    return controller ? controller->tabPageView().remoteEndpoint() : std::nullopt;
}

std::optional<std::string> BrowserContentView::remoteAddressDisplayText() const {
    auto controller = contentHost_.lock();
    return controller ? controller->tabPageView().remoteAddressDisplayText() : std::nullopt;
}

void BrowserContentView::setWindowAddresses(const std::optional<URL>& remoteURL,
                                            const std::optional<BrowserSession::RemoteEndpoint>& endpoint) {
    if (windowClosed_) {
        return;
    }
    if (auto controller = contentHost_.lock()) {
        controller->tabPageView().setPageAddresses(remoteURL, endpoint);
    }
}

// ---- Keys: reload and find, in the tab that has the key window

void BrowserContentView::installKeyboardShortcuts() {
    auto shortcuts = Gtk::ShortcutController::create();
    shortcuts->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    // Wherever the focus is in the window; hidden tabs are not mapped and GTK skips them.
    shortcuts->set_scope(Gtk::ShortcutScope::GLOBAL);
    auto add = [&](const char* trigger, std::function<void()> action) {
        shortcuts->add_shortcut(Gtk::Shortcut::create(
            Gtk::ShortcutTrigger::parse_string(trigger),
            Gtk::CallbackAction::create([this, action](Gtk::Widget&, const Glib::VariantBase&) {
                if (!get_mapped()) {
                    return false;
                }
                action();
                return true;
            })));
    };
    auto reloadIfKey = [this] {
        updateWindowKeyState();
        if (windowIsActive_) {
            reload();
        }
    };
    add("<Control>r", reloadIfKey);
    add("<Control><Shift>r", reloadIfKey);
    add("F5", reloadIfKey);
    add("<Control>f", [this] { performFindPanelAction(1); });
    add("<Control>g", [this] { performFindPanelAction(2); });
    add("<Control><Shift>g", [this] { performFindPanelAction(3); });
    add("<Control>e", [this] { performFindPanelAction(7); });
    add_controller(shortcuts);
}

// ---- Window hooks

void BrowserContentView::root_vfunc() {
    Gtk::Overlay::root_vfunc();
    windowActiveConnection_.disconnect();
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) {
        windowActiveConnection_ =
            window->property_is_active().signal_changed().connect([this] { updateWindowKeyState(); });
        updateWindowKeyState();
        watchWindowVisibility();
        if (canvasView_ || webView()) {
            return;
        }
        auto current = session();
        if (current) {
            currentSSHHost = current->sshDestination();
        } else {
            currentSSHHost.clear();
        }
    }
}

void BrowserContentView::unroot_vfunc() {
    windowActiveConnection_.disconnect();
    windowRealizeConnection_.disconnect();
    surfaceStateConnection_.disconnect();
    watchedSurface_ = nullptr;
    if (windowIsActive_) {
        windowIsActive_ = false;
        if (canvasView_) {
            canvasView_->updateWindowActivationState(false);
        }
    }
    // Out of its window the view follows no backend's log any more.
    if (auto current = session()) {
        current->subscribeToBackendLogs(backendLogsSubscriptionToken_, std::nullopt);
    }
    Gtk::Overlay::unroot_vfunc();
}

// The tab is "key" while it is the shown tab of the active window.
void BrowserContentView::updateWindowKeyState() {
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    const bool isKey = window && window->is_active() && get_mapped();
    if (isKey == windowIsActive_) {
        return;
    }
    windowIsActive_ = isKey;
    if (canvasView_) {
        canvasView_->updateWindowActivationState(isKey);
    }
    if (!isKey) {
        return;
    }
    // Becoming key refreshes the address field from the page.
    if (auto controller = contentHost_.lock()) {
        if (webView() && webkit_web_view_get_uri(webView())) {
            if (auto url = URL::parse(webkit_web_view_get_uri(webView()))) {
                controller->tabPageView().updateForDisplayedURL(*url);
                return;
            }
        }
        if (auto remote = originalRemoteURL()) {
            controller->tabPageView().updateAddressBarLocation(*remote, std::nullopt);
        } else {
            controller->tabPageView().resetAddressBar();
        }
    }
}

// Minimised or shown again: only a framework page cares.
void BrowserContentView::watchWindowVisibility() {
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    if (!window) {
        return;
    }
    auto watch = [this, window] {
        GdkSurface* surface = window->get_surface() ? window->get_surface()->gobj() : nullptr;
        if (!surface || !GDK_IS_TOPLEVEL(surface) || surface == watchedSurface_) {
            return;
        }
        watchedSurface_ = surface;
        surfaceStateConnection_ = ui::SignalConnection::connect<void(GdkSurface*, GParamSpec*)>(
            surface, "notify::state", [this](GdkSurface* toplevel, GParamSpec*) {
                if (canvasView_) {
                    const bool minimized = gdk_toplevel_get_state(GDK_TOPLEVEL(toplevel)) & GDK_TOPLEVEL_STATE_MINIMIZED;
                    canvasView_->updateWindowVisibility(!minimized);
                }
            });
    };
    if (window->get_realized()) {
        watch();
    } else {
        windowRealizeConnection_ = window->signal_realize().connect(watch);
    }
}

void BrowserContentView::windowWillClose() {
    // The window's own widgets may already be gone: from now on the view tells it nothing.
    windowClosed_ = true;
    onURLChanged = nullptr;
    onProgress = nullptr;
    onTitleChanged = nullptr;
    onHistoryChanged = nullptr;
    tearDownWebView();
    if (canvasView_) {
        canvasView_->cleanupPlugin();
        dropCanvasView(true);
    }
    dropExternalContentView();
}

void BrowserContentView::hostExternalContentView(std::shared_ptr<KestroframeView> view) {
    dropExternalContentView();
    externalContentView_ = std::move(view);
    externalContentView_->delegate = this;
    externalContentView_->updateWindowActivationState(windowIsActive_);
}

// The outside program's connections end with the window: it sees end of file.
void BrowserContentView::dropExternalContentView() {
    if (!externalContentView_) {
        return;
    }
    externalContentView_->delegate = nullptr;
    externalContentView_->cleanupPlugin();
    spawn(shutdownCanvasTask(std::move(externalContentView_)));
    externalContentView_.reset();
}

void BrowserContentView::tearDownWebView() {
    findBar_.setWebView(nullptr);
    if (webPage_) {
        webPage_->disarmLoadTimeout();
        webPage_->stopLoading();
        if (gtk_widget_get_parent(GTK_WIDGET(webPage_->view())) == GTK_WIDGET(gobj())) {
            gtk_overlay_remove_overlay(gobj(), GTK_WIDGET(webPage_->view()));
        }
        webPage_.reset();
    }
    notifyProgress(std::nullopt, false);
    refreshNavigationState();
}

Task<void> BrowserContentView::shutdownCanvasTask(std::shared_ptr<KestroframeView> canvas) {
    if (canvas) {
        co_await canvas->shutdownKestroContent();
    }
}

// The framework view leaves the view tree; with shutDown its content is shut
// down by a task that nobody awaits.
void BrowserContentView::dropCanvasView(bool shutDown) {
    canvasInViewTree_ = false;
    if (!canvasView_) {
        return;
    }
    canvasView_->delegate = nullptr;
    if (shutDown) {
        spawn(shutdownCanvasTask(std::move(canvasView_)));
    }
    canvasView_.reset();
}

void BrowserContentView::dropErrorPage() {
    if (errorPageView_) {
        removePage(errorPageView_.get());
        errorPageView_.reset();
    }
}

} // namespace wendar
