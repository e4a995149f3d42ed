/*
 * Wraps one WebKitWebView in a Gtk::Stack, optionally behind a start page, and turns the view's
 * property notifications and back-forward list changes into the optional callbacks onURLChanged,
 * onProgress, onTitleChanged and onHistoryChanged. Every handler is connected with this as user
 * data, which the destructor uses to disconnect them all before it drops its reference to the
 * view.
 */
#include "app/window/PlainWebContent.h"

namespace wendar {

PlainWebContent::PlainWebContent(Gtk::Widget* startPage) {
    // g_object_ref_sink turns the new view's floating reference into one this object holds until
    // the destructor's g_object_unref, so the view survives its removal from the stack.
    webView_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    widget_ = Glib::wrap(GTK_WIDGET(webView_));
    widget_->set_hexpand(true);
    widget_->set_vexpand(true);
    stack_.set_hexpand(true);
    stack_.set_vexpand(true);
    if (startPage) {
        stack_.add(*startPage, "start");
    }
    stack_.add(*widget_, "web");
    // With no start page the web view shows at once; otherwise it stays hidden until load()
    // switches to it.
    stack_.set_visible_child(startPage ? "start" : "web");

    auto connect = [this](const char* signal, GCallback callback) {
        handlers_.push_back(g_signal_connect(webView_, signal, callback, this));
    };
    connect("notify::uri", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                auto* self = static_cast<PlainWebContent*>(data);
                const char* uri = webkit_web_view_get_uri(view);
                if (uri && self->onURLChanged) {
                    if (auto url = URL::parse(uri)) {
                        self->onURLChanged(*url);
                    }
                }
            }));
    // Fractions are forwarded only while a load is running; the end of loading is reported
    // separately, as nullopt, by the is-loading handler below.
    connect("notify::estimated-load-progress", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                auto* self = static_cast<PlainWebContent*>(data);
                if (self->onProgress && webkit_web_view_is_loading(view)) {
                    self->onProgress(webkit_web_view_get_estimated_load_progress(view));
                }
            }));
    connect("notify::is-loading", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                auto* self = static_cast<PlainWebContent*>(data);
                if (self->onProgress && !webkit_web_view_is_loading(view)) {
                    self->onProgress(std::nullopt);
                }
            }));
    connect("notify::title", G_CALLBACK(+[](WebKitWebView*, GParamSpec*, gpointer data) {
                auto* self = static_cast<PlainWebContent*>(data);
                if (self->onTitleChanged) {
                    self->onTitleChanged(self->title());
                }
            }));
    // The back-forward list is a separate object, so this handler is connected to it directly and
    // must be disconnected from it as well.
    handlers_.push_back(g_signal_connect(webkit_web_view_get_back_forward_list(webView_), "changed",
                                         G_CALLBACK(+[](WebKitBackForwardList*, gpointer, gpointer, gpointer data) {
                                             auto* self = static_cast<PlainWebContent*>(data);
                                             if (self->onHistoryChanged) {
                                                 self->onHistoryChanged();
                                             }
                                         }),
                                         this));
}

PlainWebContent::~PlainWebContent() {
    // Emptying the stack first unparents the web view and the start page while this object still
    // holds its reference to the view; the start page itself is left to its owner.
    while (Gtk::Widget* child = stack_.get_first_child()) {
        stack_.remove(*child);
    }
    // Disconnecting by data removes each handler that was given this as user data, on both the
    // view and its back-forward list.
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(webView_), this);
    g_object_unref(webView_);
}

void PlainWebContent::load(const URL& localURL) {
    stack_.set_visible_child("web");
    webkit_web_view_load_uri(webView_, localURL.absoluteString().c_str());
}

void PlainWebContent::reload() { webkit_web_view_reload(webView_); }

void PlainWebContent::goBack() { webkit_web_view_go_back(webView_); }

void PlainWebContent::goForward() { webkit_web_view_go_forward(webView_); }

bool PlainWebContent::canGoBack() const { return webkit_web_view_can_go_back(webView_); }

bool PlainWebContent::canGoForward() const { return webkit_web_view_can_go_forward(webView_); }

std::optional<URL> PlainWebContent::currentURL() const {
    const char* uri = webkit_web_view_get_uri(webView_);
    return uri ? URL::parse(uri) : std::nullopt;
}

std::optional<std::string> PlainWebContent::title() const {
    const char* text = webkit_web_view_get_title(webView_);
    // A null title and an empty one both yield nullopt.
    if (!text || !*text) {
        return std::nullopt;
    }
    return std::string(text);
}

void PlainWebContent::showBackendLogsPage(const std::string& backendIdentifier) {
    requestedLogsPages_.push_back(backendIdentifier);
}

} // namespace wendar
