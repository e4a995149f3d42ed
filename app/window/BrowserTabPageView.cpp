/*
 * Builds one browser tab's page: a toolbar with the address bar above the tab's content view,
 * wired to the host window for the session, tab titles and tab selection. The page keeps two
 * addresses, originalRemoteURL_ (the URL as the server sees it) and remoteEndpoint_ (the endpoint
 * behind its port forward). Typed text runs through parseAddress into the shared
 * PortForwardNavigator, and applyNavigation loads a forwarded local URL while the address bar
 * shows the remote one. URL changes the content reports are mapped back to remote addresses in
 * updateForDisplayedURL. Reload, share and the toolbar's enabled state all read those two fields,
 * and delayed callbacks first check a watch of lifetime_.
 */
#include "app/window/BrowserTabPageView.h"

#include "app/servers/AccessibleName.h"

#include "app/window/AddressParsing.h"
#include "app/window/DesktopActions.h"
#include "app/window/SharePopoverView.h"
#include "app/window/WarningAlert.h"
#include "platform/values/URLComponents.h"
#include "platform/values/UnicodeText.h"

#include <algorithm>
#include <cctype>

namespace wendar {

namespace {

// The remote URL of a local forwarded URL: the same path, query and fragment on
// the endpoint behind the forward, its port kept explicit (port 80 included).
std::optional<URL> remoteURL(const URL& localURL, const BrowserSession::RemoteEndpoint& endpoint) {
    URLComponents components(localURL);
    components.host = endpoint.host;
    components.port = endpoint.port;
    return components.url();
}

} // namespace

BrowserTabPageView::BrowserTabPageView(BrowserTabPageHost& host, std::unique_ptr<BrowserTabContent> content)
    : Gtk::Box(Gtk::Orientation::VERTICAL), host_(host), content_(std::move(content)),
      navigator_(std::make_shared<PortForwardNavigator>(this)) {
    // The toolbar goes in first, so it sits above the content in this vertical box.
    append(toolbar_);
    append(content_->widget());
    toolbar_.addressBar.delegate = this;

    toolbar_.backButton.signal_clicked().connect([this] { goBack(); });
    toolbar_.forwardButton.signal_clicked().connect([this] { goForward(); });
    toolbar_.reloadButton.signal_clicked().connect([this] { reloadCurrentTab(); });
    toolbar_.shareButton.signal_clicked().connect([this] { shareAction(); });
    toolbar_.newTabButton.signal_clicked().connect([this] { host_.openNewTab(); });
    tabOverviewPopover_.set_child(tabOverviewList_);
    namePopover(tabOverviewPopover_, "Tab Overview");
    tabOverviewList_.set_margin(6);
    tabOverviewPopover_.signal_show().connect([this] { rebuildTabOverview(); });
    toolbar_.tabOverviewButton.set_popover(tabOverviewPopover_);

    // The address item follows the width of the window the tab is in: the
    // window's own width, without the shadow and resize border that a
    // client-side decorated window's surface adds around it. GTK lays the
    // window out before this handler, connected later, runs.
    signal_realize().connect([this] {
        Gtk::Native* native = get_native();
        auto* window = dynamic_cast<Gtk::Window*>(native);
        // Without a window or its surface there is no width to follow; the next realize tries
        // again.
        if (!window || !native->get_surface()) {
            return;
        }
        toolbar_.setAddressItemWidth(window->get_width());
        windowResizeConnection_ = native->get_surface()->signal_layout().connect(
            [this, window](int, int) { toolbar_.setAddressItemWidth(window->get_width()); });
    });
    // The layout signal belongs to the surface, which can outlive this widget's realization, so
    // its connection is dropped here.
    signal_unrealize().connect([this] { windowResizeConnection_.disconnect(); });

    resetAddressBar();
    installShortcuts();
    connectContent();
    updateToolbarState();
}

BrowserTabPageView::~BrowserTabPageView() {
    windowResizeConnection_.disconnect();
    // Renewing the token comes before the navigator is detached, and both follow the resize
    // disconnect.
    lifetime_.renew();
    // The navigator is shared and holds this view's pointer, so the view detaches it here, since
    // the shared pointer may outlive the view.
    navigator_->detach();
    if (sharePopover_) {
        // The share popover was parented to the share button by hand, so it is unparented by hand
        // too.
        sharePopover_->unparent();
    }
}

Gtk::Window* BrowserTabPageView::window() { return dynamic_cast<Gtk::Window*>(get_root()); }

std::shared_ptr<BrowserSession> BrowserTabPageView::navigationSession() { return host_.tabSession(); }

void BrowserTabPageView::beep() { DesktopActions::shared().beep(this); }

void BrowserTabPageView::installShortcuts() {
    auto controller = Gtk::ShortcutController::create();
    // The capture phase runs these shortcuts before the focused widget, the content view included,
    // can take the keys.
    controller->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    // Wherever the focus is in the window (the tab bar included); GTK skips the
    // controllers of hidden tabs, which are not mapped.
    controller->set_scope(Gtk::ShortcutScope::GLOBAL);
    auto add = [&](const char* trigger, std::function<void()> action) {
        controller->add_shortcut(Gtk::Shortcut::create(
            Gtk::ShortcutTrigger::parse_string(trigger),
            Gtk::CallbackAction::create([action](Gtk::Widget&, const Glib::VariantBase&) {
                action();
                // Returning true marks the key as handled, so it goes no further.
                return true;
            })));
    };
    add("<Control>l", [this] { focusAddressBar(); });
    add("<Control>t", [this] { host_.openNewTab(); });
    add("<Control>bracketleft", [this] { goBack(); });
    add("<Control>bracketright", [this] { goForward(); });
    add("<Alt>Left", [this] { goBack(); });
    add("<Alt>Right", [this] { goForward(); });
    add_controller(controller);
}

void BrowserTabPageView::connectContent() {
    content_->onURLChanged = [this](const URL& url) { updateForDisplayedURL(url); };
    content_->onProgress = [this](std::optional<double> progress) { setLoadingProgress(progress, true); };
    content_->onTitleChanged = [this](const std::optional<std::string>& title) {
        // The title goes to the address bar at once; the tab title falls back to the remote
        // address when the page has no title.
        setAddressBarTitle(title, {});
        if (title) {
            host_.setTabTitle(*title);
        } else if (auto address = remoteAddressDisplayText()) {
            host_.setTabTitle(*address);
        }
    };
    content_->onHistoryChanged = [this] { updateToolbarState(); };
}

// ---- Navigation

void BrowserTabPageView::addressBarDidSubmit(const std::string& text) {
    const std::string trimmed = trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) {
        return;
    }
    // The remote URL is the base for "/path" and "?query"; before any is known, the content's own
    // local URL is used.
    std::optional<URL> base = originalRemoteURL_ ? originalRemoteURL_ : content_->currentURL();
    auto parsed = parseAddress(trimmed, base);
    if (!parsed) {
        // Text that parses to nothing usable gets a beep and leaves the address bar as it is.
        beep();
        return;
    }
    pendingFaviconSource = BrowserSession::FaviconSource::addressBar;
    pendingTitleSource = BrowserSession::TitleSource::addressBar;
    // No preferred local port; the display string from the parse is what the address bar will
    // show.
    navigate(parsed->url, std::nullopt, parsed->displayString);
}

void BrowserTabPageView::navigate(const URL& remoteURL, std::optional<int32_t> preferredLocalPort,
                                  std::optional<std::string> displayString) {
    navigator_->navigate(remoteURL, preferredLocalPort, std::move(displayString));
}

void BrowserTabPageView::applyNavigation(const ForwardedNavigation& navigation) {
    originalRemoteURL_ = navigation.remoteURL;
    remoteEndpoint_ = navigation.endpoint;
    // The content loads the forwarded local URL, while the address bar shows the remote URL the
    // user asked for.
    content_->load(navigation.localURL);
    updateAddressBarLocation(navigation.remoteURL, navigation.displayString);
    updateToolbarState();
}

void BrowserTabPageView::setPageAddresses(const std::optional<URL>& remoteURL,
                                          const std::optional<BrowserSession::RemoteEndpoint>& endpoint) {
    // Sets both addresses without loading anything or touching the address bar; only the toolbar's
    // enabled state follows.
    originalRemoteURL_ = remoteURL;
    remoteEndpoint_ = endpoint;
    updateToolbarState();
}

void BrowserTabPageView::updateForDisplayedURL(const URL& url) {
    // A local URL that the navigator maps to an endpoint sets that endpoint. A non-loopback host
    // means the page has left the forward, so the endpoint goes. A loopback host with no known
    // mapping keeps the previous endpoint.
    if (auto endpoint = navigator_->remoteEndpointForLocalURL(url)) {
        remoteEndpoint_ = endpoint;
    } else if (!isLoopbackHost(url.host())) {
        remoteEndpoint_.reset();
    }
    std::optional<URL> remote = remoteEndpoint_ ? remoteURL(url, *remoteEndpoint_) : std::optional<URL>(url);
    // When no remote URL can be built, the shown URL itself becomes the page's address.
    originalRemoteURL_ = remote ? remote : std::optional<URL>(url);
    // No display string is passed, so the bar's text is derived with displayString.
    updateAddressBarLocation(*originalRemoteURL_, std::nullopt);
    updateToolbarState();
}

std::optional<std::string> BrowserTabPageView::remoteAddressDisplayText() const {
    if (originalRemoteURL_ && !originalRemoteURL_->host().empty()) {
        std::string text = originalRemoteURL_->host();
        if (auto port = originalRemoteURL_->port()) {
            const std::string scheme = asciiLowercased(originalRemoteURL_->scheme());
            const bool schemeDefault = (scheme == "http" && *port == 80) || (scheme == "https" && *port == 443);
            if (!schemeDefault) {
                text += ":" + std::to_string(*port);
            }
        }
        return text;
    }
    if (remoteEndpoint_) {
        // Without a host, the endpoint's own description stands in.
        return remoteEndpoint_->description();
    }
    return std::nullopt;
}

void BrowserTabPageView::updateAddressBarLocation(const URL& url, const std::optional<std::string>& display) {
    toolbar_.addressBar.setLocation(display.value_or(displayString(url)), editableAddressText(url));
    toolbar_.setReloadButtonVisible(true);
}

void BrowserTabPageView::setLoadingProgress(std::optional<double> progress, bool animated) {
    // Progress may be reported off the main thread; then it is sent to the default main context
    // and dropped if the view has gone before it runs.
    if (g_main_context_is_owner(g_main_context_default())) {
        toolbar_.addressBar.setProgress(progress, animated);
        return;
    }
    auto alive = lifetime_.watch();
    Glib::MainContext::get_default()->invoke([this, alive, progress, animated] {
        if (alive) {
            toolbar_.addressBar.setProgress(progress, animated);
        }
        return false;
    });
}

void BrowserTabPageView::setAddressBarTitle(const std::optional<std::string>& title,
                                            const Glib::RefPtr<Gdk::Paintable>& icon) {
    latestAddressBarTitle_ = title;
    latestAddressBarIcon_ = icon;
    // The title is always remembered, but it reaches the address bar only while the tab bar is
    // hidden, in title mode; setTabBarVisible(false) restores the remembered one.
    if (!tabBarVisible_) {
        toolbar_.addressBar.setTitle(title, icon);
    }
}

void BrowserTabPageView::resetAddressBar() {
    latestAddressBarTitle_.reset();
    latestAddressBarIcon_.reset();
    // A draft the user typed stays in place of the placeholder.
    if (!toolbar_.addressBar.hasUserDraft()) {
        toolbar_.addressBar.setPlaceholder(addressPlaceholder);
    }
    toolbar_.addressBar.setTitle(std::nullopt, {});
    setLoadingProgress(std::nullopt, false);
    toolbar_.setReloadButtonVisible(false);
}

void BrowserTabPageView::setTabBarVisible(bool visible) {
    tabBarVisible_ = visible;
    toolbar_.addressBar.setDisplayMode(visible ? AddressBarView::DisplayMode::location
                                               : AddressBarView::DisplayMode::title);
    if (!visible) {
        toolbar_.addressBar.setTitle(latestAddressBarTitle_, latestAddressBarIcon_);
    }
}

void BrowserTabPageView::focusAddressBar() {
    // A new tab is shown a moment after it is made; try a few times until its window has it.
    auto alive = lifetime_.watch();
    auto attempt = std::make_shared<int>(0);
    // A view already on screen in a window starts editing at once.
    if (get_mapped() && window()) {
        toolbar_.addressBar.beginEditing();
        return;
    }
    Glib::signal_timeout().connect(
        [this, alive, attempt] {
            if (!alive) {
                return false;
            }
            if (get_mapped() && window()) {
                toolbar_.addressBar.beginEditing();
                return false;
            }
            // The timer runs every 50 ms and gives up after at most six tries, about 300 ms; it
            // stops early once the view is gone or editing has begun.
            return ++*attempt <= 5;
        },
        50);
}

// ---- Toolbar actions

void BrowserTabPageView::goBack() {
    if (content_->canGoBack()) {
        content_->goBack();
    }
}

void BrowserTabPageView::goForward() {
    if (content_->canGoForward()) {
        content_->goForward();
    }
}

void BrowserTabPageView::reloadCurrentTab() {
    auto session = host_.tabSession();
    // A page whose forward has gone is reloaded through a new one.
    if (originalRemoteURL_ && remoteEndpoint_ && session && !session->portMappings().count(*remoteEndpoint_)) {
        navigate(*originalRemoteURL_, std::nullopt, std::nullopt);
        return;
    }
    content_->reload();
}

void BrowserTabPageView::updateToolbarState() {
    toolbar_.backButton.set_sensitive(content_->canGoBack());
    toolbar_.forwardButton.set_sensitive(content_->canGoForward());
    // Sharing needs a remote address; Back and Forward follow the content's history.
    toolbar_.shareButton.set_sensitive(originalRemoteURL_.has_value());
}

void BrowserTabPageView::toggleTabOverview() {
    if (tabOverviewPopover_.get_visible()) {
        tabOverviewPopover_.popdown();
    } else {
        // Rows exist before the popover shows: GTK gives the focus to a row
        // while it shows it, and with none it asks the window's focus, which
        // is none while the keys or the menu open a tab's first overview.
        rebuildTabOverview();
        toolbar_.tabOverviewButton.popup();
    }
}

void BrowserTabPageView::rebuildTabOverview() {
    // Rows are rebuilt from scratch each time, so they match the host's tabs at the moment of
    // showing.
    while (Gtk::Widget* child = tabOverviewList_.get_first_child()) {
        tabOverviewList_.remove(*child);
    }
    const std::vector<std::string> titles = host_.tabTitles();
    for (size_t i = 0; i < titles.size(); ++i) {
        auto* row = Gtk::make_managed<Gtk::Button>(titles[i]);
        row->add_css_class("flat");
        if (auto* label = dynamic_cast<Gtk::Label*>(row->get_child())) {
            label->set_xalign(0);
            label->set_ellipsize(Pango::EllipsizeMode::END);
            label->set_max_width_chars(40);
        }
        // Row i selects tab i, which relies on tabTitles listing the tabs in the host's order.
        row->signal_clicked().connect([this, i] {
            tabOverviewPopover_.popdown();
            host_.selectTab(i);
        });
        tabOverviewList_.append(*row);
    }
}

// ---- Share

std::optional<BrowserTabPageView::ShareContext> BrowserTabPageView::makeShareContext() const {
    auto session = host_.tabSession();
    if (!originalRemoteURL_ || !session) {
        return std::nullopt;
    }
    // The shared local URL is the remote URL on localhost at the mapped local port. Without a
    // mapping, or when no URL can be built, it stays the remote URL.
    URL local = *originalRemoteURL_;
    if (remoteEndpoint_) {
        if (auto mapped = session->portMappings().find(*remoteEndpoint_); mapped != session->portMappings().end()) {
            URLComponents components(*originalRemoteURL_);
            components.host = "localhost";
            components.port = mapped->second;
            if (auto url = components.url()) {
                local = *url;
            }
        }
    }
    const std::optional<std::string> display = remoteAddressDisplayText();
    // The address text falls back from the display text, to the host, to the whole URL.
    std::string address = display                             ? *display
                          : !originalRemoteURL_->host().empty() ? originalRemoteURL_->host()
                                                                : originalRemoteURL_->absoluteString();
    return ShareContext{*originalRemoteURL_, local, address};
}

void BrowserTabPageView::shareAction() {
    // A second press on the share button closes an open popover.
    if (sharePopover_ && sharePopover_->get_visible()) {
        sharePopover_->popdown();
        return;
    }
    auto context = makeShareContext();
    auto session = host_.tabSession();
    if (!window() || !context || !session) {
        beep();
        return;
    }
    // Each opening builds a fresh popover, so its preview matches the current page and icon.
    if (sharePopover_) {
        sharePopover_->unparent();
    }
    sharePopover_ = std::make_unique<Gtk::Popover>();
    namePopover(*sharePopover_, "Share");
    Glib::RefPtr<Gdk::Paintable> icon;
    if (auto favicon = content_->currentFavicon()) {
        icon = favicon;
    }
    SharePreviewPresentation presentation{icon, session->originalSSHHost(), context->remoteAddress};
    auto* view = Gtk::make_managed<SharePopoverView>(
        presentation, [this] { shareMenuCopyLink(); }, [this] { shareMenuLaunchInBrowser(); },
        [this] {
            if (sharePopover_) {
                sharePopover_->popdown();
            }
        });
    sharePopover_->set_child(*view);
    sharePopover_->set_parent(toolbar_.shareButton);
    sharePopover_->popup();
}

void BrowserTabPageView::shareMenuCopyLink() {
    if (auto context = makeShareContext()) {
        // The copied and opened links are the local forwarded URL, made again at the moment of the
        // click.
        get_clipboard()->set_text(context->localURL.absoluteString());
    }
}

void BrowserTabPageView::shareMenuLaunchInBrowser() {
    if (auto context = makeShareContext()) {
        DesktopActions::shared().openURL(context->localURL.absoluteString(), window());
    }
}

// ---- Alerts

void BrowserTabPageView::showPortForwardingFailedAlert(const std::string& informativeText) {
    // Application-modal: on the window the user is working in.
    Gtk::Window* parent = window();
    // The first active toplevel window wins; if none is active, this tab's own window is the
    // parent.
    for (Gtk::Window* candidate : Gtk::Window::list_toplevels()) {
        if (candidate->is_active()) {
            parent = candidate;
            break;
        }
    }
    WarningAlert{"Port Forwarding Failed", informativeText}.present(parent);
}

void BrowserTabPageView::showInstallFailureAlert(const std::string& backendName, const std::string& log,
                                                 const std::string& backendIdentifier) {
    Gtk::Window* parent = window();
    if (!parent) {
        return;
    }
    auto* text = Gtk::make_managed<Gtk::TextView>();
    text->set_editable(false);
    text->set_monospace(true);
    // The log reads in the monospaced font at 11 points, whatever the desktop's font size.
    auto logFont = Gtk::CssProvider::create();
    logFont->load_from_data("textview { font-family: monospace; font-size: 11pt; }");
    // The provider is added at application priority, so the log font wins over the theme's.
    text->get_style_context()->add_provider(logFont, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    text->set_cursor_visible(false);
    text->set_left_margin(8);
    text->set_right_margin(8);
    text->set_top_margin(6);
    text->set_bottom_margin(6);
    text->set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
    text->get_buffer()->set_text(log);
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_child(*text);
    scroller->set_size_request(500, 200);
    scroller->set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
    scroller->add_css_class("card");
    WarningAlert alert{"Backend Installation Failed", backendName + " could not be installed:", {"OK", "View Logs"},
                       scroller};
    auto alive = lifetime_.watch();
    alert.present(parent, [this, alive, backendIdentifier](size_t response) {
        // Response 1 is "View Logs", the second button; it acts only while the view is still
        // alive.
        if (response == 1 && alive) {
            content_->showBackendLogsPage(backendIdentifier);
        }
    });
}

void BrowserTabPageView::showStartFailureAlert(const std::string& backendName, const std::string& message,
                                               const std::string& backendIdentifier) {
    Gtk::Window* parent = window();
    if (!parent) {
        return;
    }
    WarningAlert alert{"Backend Failed to Start", backendName + " could not be started:\n\n" + message,
                       {"OK", "View Logs"}};
    auto alive = lifetime_.watch();
    alert.present(parent, [this, alive, backendIdentifier](size_t response) {
        // As with the install failure, "View Logs" switches this tab's content to that backend's
        // logs page.
        if (response == 1 && alive) {
            content_->showBackendLogsPage(backendIdentifier);
        }
    });
}

void BrowserTabPageView::showAgentUpdateRequiredAlert(uint32_t remoteVersion, uint32_t supportedVersion) {
    Gtk::Window* parent = window();
    // Without a window the alert is not shown.
    if (!parent) {
        return;
    }
    WarningAlert{"Kestroagent Update Required",
                 "The remote kestroagent (protocol version " + std::to_string(remoteVersion) +
                     ") is newer than this version of Wendar supports (up to version " +
                     std::to_string(supportedVersion) +
                     ").\n\nPlease update Wendar to communicate with this server."}
        .present(parent);
}

} // namespace wendar
