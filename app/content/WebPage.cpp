#include "app/content/WebPage.h"

#include <iostream>
#include <memory>

namespace wendar {

WebPage::WebPage(WebKitWebView* relatedView, WebKitNetworkSession* networkSession)
    : view_(ui::ObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
          relatedView ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relatedView, nullptr)
                      : g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", networkSession, nullptr)))) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_.get()), TRUE);
    gtk_widget_set_hexpand(GTK_WIDGET(view_.get()), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_.get()), TRUE);
    setAccessibleTitle("");
    observe();
}

void WebPage::setAccessibleTitle(const std::string& title) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(view_.get()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   title.empty() ? "Web page" : title.c_str(), -1);
}

WebPage::~WebPage() {
    disarmLoadTimeout();
    signals_.clear();
    webkit_web_view_stop_loading(view_.get());
}

void WebPage::load(const URL& url) { webkit_web_view_load_uri(view_.get(), url.absoluteString().c_str()); }

void WebPage::stopLoading() { webkit_web_view_stop_loading(view_.get()); }

std::optional<URL> WebPage::url() const {
    const char* text = uri();
    return text ? URL::parse(text) : std::nullopt;
}

void WebPage::observe() {
    WebKitWebView* view = view_.get();
    signals_.push_back(
        ui::SignalConnection::connect<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
            view, "decide-policy", [this](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
                return gboolean(onDecidePolicy && onDecidePolicy(decision, type));
            }));
    signals_.push_back(ui::SignalConnection::connect<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(
        view, "create", [this](WebKitWebView*, WebKitNavigationAction* action) -> GtkWidget* {
            if (onCreateWindow) {
                onCreateWindow(action);
            }
            // The page is opened elsewhere, never in a view of WebKit's making.
            return nullptr;
        }));
    signals_.push_back(ui::SignalConnection::connect<void(WebKitWebView*, WebKitLoadEvent)>(
        view, "load-changed", [this](WebKitWebView*, WebKitLoadEvent event) {
            switch (event) {
            case WEBKIT_LOAD_STARTED:
                // On a busy machine WebKit may begin the load that the time
                // limit stopped only after the stop, and then cancel it: that
                // load has ended for the page and stays so.
                if (failureReportedAtLimit_ && uri() && uri() == stoppedAtLimitURI_) {
                    webkit_web_view_stop_loading(view_.get());
                    break;
                }
                loadFailed_ = false;
                loadCommitted_ = false;
                failureReportedAtLimit_ = false;
                if (onLoadStarted) {
                    onLoadStarted();
                }
                break;
            case WEBKIT_LOAD_COMMITTED:
                loadCommitted_ = true;
                if (onCommitted) {
                    onCommitted();
                }
                break;
            case WEBKIT_LOAD_FINISHED:
                // WebKitGTK ends a failed load with "finished" too; that one finished nothing.
                if (loadFailed_) {
                    loadFailed_ = false;
                } else if (onFinished) {
                    onFinished();
                }
                break;
            default:
                break;
            }
        }));
    signals_.push_back(ui::SignalConnection::connect<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
        view, "load-failed", [this](WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error) {
            disarmLoadTimeout();
            loadFailed_ = true;
            // The end of the load that the time limit stopped, which was reported then.
            if (std::exchange(failureReportedAtLimit_, false)) {
                return gboolean(TRUE);
            }
            if (onFailed) {
                onFailed(error, event != WEBKIT_LOAD_COMMITTED, false);
            }
            // WebKit's own error page would replace the page that stays.
            return gboolean(TRUE);
        }));
    signals_.push_back(ui::SignalConnection::connect<void(WebKitWebView*, GParamSpec*)>(
        view, "notify::title", [this](WebKitWebView*, GParamSpec*) {
            if (onTitleChanged) {
                onTitleChanged();
            }
        }));
    signals_.push_back(ui::SignalConnection::connect<void(WebKitWebView*, GParamSpec*)>(
        view, "notify::uri", [this](WebKitWebView*, GParamSpec*) {
            if (auto current = url(); current && onURLChanged) {
                onURLChanged(*current);
            }
        }));
    signals_.push_back(ui::SignalConnection::connect<void(WebKitWebView*, GParamSpec*)>(
        view, "notify::estimated-load-progress", [this](WebKitWebView* view, GParamSpec*) {
            if (!onProgress) {
                return;
            }
            if (isLoading()) {
                onProgress(webkit_web_view_get_estimated_load_progress(view));
            } else {
                onProgress(std::nullopt);
            }
        }));
    signals_.push_back(ui::SignalConnection::connect<void(WebKitBackForwardList*, gpointer, gpointer)>(
        webkit_web_view_get_back_forward_list(view), "changed",
        [this](WebKitBackForwardList*, gpointer, gpointer) {
            if (onHistoryChanged) {
                onHistoryChanged();
            }
        }));
}

// WebKit has no request timeout of its own: a load that has not finished in
// time is stopped and reported as timed out, here and at once. A load that the
// page's process had not yet begun (a busy machine can keep it from that for
// seconds) ends without a word from WebKit when it is stopped, or is begun
// by WebKit after the stop and then cancelled; one that had begun ends with a
// cancellation. Neither its late start nor its cancellation is reported.
void WebPage::armLoadTimeout(std::chrono::milliseconds limit) {
    disarmLoadTimeout();
    failureReportedAtLimit_ = false;
    loadTimeoutConnection_ = Glib::signal_timeout().connect(
        [this] {
            if (webkit_web_view_is_loading(view_.get())) {
                stopAtLimit();
            }
            return false;
        },
        static_cast<unsigned>(limit.count()));
}

bool WebPage::isLoading() const {
    // A load stopped at its limit has ended for the page, however long WebKit takes.
    return webkit_web_view_is_loading(view_.get()) && !failureReportedAtLimit_;
}

void WebPage::stopAtLimit() {
    failureReportedAtLimit_ = true;
    stoppedAtLimitURI_ = uri() ? uri() : "";
    loadFailed_ = true; // WebKit's "finished" that may follow finished nothing
    webkit_web_view_stop_loading(view_.get());
    if (onFailed) {
        onFailed(nullptr, !loadCommitted_, true);
    }
}

void WebPage::disarmLoadTimeout() { loadTimeoutConnection_.disconnect(); }

bool WebPage::isCancellationError(const GError* error) {
    return error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                     g_error_matches(error, WEBKIT_POLICY_ERROR,
                                     WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
}

void WebPage::evaluateScript(const char* script, std::function<void(std::optional<std::string>)> done) {
    struct Pending {
        dispatch::LifetimeToken::Watch watch;
        std::function<void(std::optional<std::string>)> done;
    };
    auto pending = std::make_unique<Pending>(Pending{lifetime_.watch(), std::move(done)});
    webkit_web_view_evaluate_javascript(
        view_.get(), script, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            auto value = ui::ObjectPtr<JSCValue>::adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
            std::optional<std::string> text;
            if (value && jsc_value_is_string(value.get())) {
                std::unique_ptr<char, decltype(&g_free)> string(jsc_value_to_string(value.get()), &g_free);
                text = string.get();
            }
            if (pending->watch && pending->done) {
                pending->done(text);
            }
        },
        pending.release());
}

void WebPage::showWebInspector() {
    if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_.get())) {
        webkit_web_inspector_show(inspector);
    }
}

void WebPage::emptyCaches() {
    WebKitWebsiteDataManager* manager =
        webkit_network_session_get_website_data_manager(webkit_web_view_get_network_session(view_.get()));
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
