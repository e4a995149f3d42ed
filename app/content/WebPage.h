#pragma once

#include "platform/dispatch/LifetimeToken.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/ui/SignalConnection.h"
#include "platform/values/URL.h"

#include <gtkmm.h>
#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// The web view of a tab and its signals: it loads pages, stops a load that
// takes longer than its time limit, runs the page's scripts and the develop
// commands, and tells its owner what the page does through the callbacks
// below. Nothing reaches the owner once the page has gone.
//
// Main queue only.
class WebPage {
public:
    // A view made as relatedView's related view shares its process and network
    // session; without one it keeps to networkSession.
    WebPage(WebKitWebView* relatedView, WebKitNetworkSession* networkSession);
    ~WebPage();
    WebPage(const WebPage&) = delete;
    WebPage& operator=(const WebPage&) = delete;

    WebKitWebView* view() const { return view_.get(); }
    Gtk::Widget& widget() const { return *Glib::wrap(GTK_WIDGET(view_.get())); }

    // Screen readers name the page by the title its tab shows (a tab switch
    // that lands in the page then reads it); "Web page" while it has none.
    void setAccessibleTitle(const std::string& title);

    void load(const URL& url);
    void stopLoading();
    // False once the time limit stopped the load, whatever WebKit still does.
    bool isLoading() const;
    std::optional<URL> url() const;
    const char* uri() const { return webkit_web_view_get_uri(view_.get()); }
    const char* title() const { return webkit_web_view_get_title(view_.get()); }

    // Starts the time limit of a load anew, or ends it.
    void armLoadTimeout(std::chrono::milliseconds limit);
    void disarmLoadTimeout();

    // Runs script in the page; done gets its string result, none for anything else.
    void evaluateScript(const char* script, std::function<void(std::optional<std::string>)> done);

    // Develop commands: WebKitGTK has one inspector window for all of them.
    void showWebInspector();
    void emptyCaches();

    static bool isCancellationError(const GError* error);

    // What the page does. The navigation and response decisions return true when
    // they handled the decision themselves.
    std::function<bool(WebKitPolicyDecision*, WebKitPolicyDecisionType)> onDecidePolicy;
    // A page's window.open() or target="_blank".
    std::function<void(WebKitNavigationAction*)> onCreateWindow;
    std::function<void()> onLoadStarted;
    std::function<void()> onCommitted;
    // A load that ended well (WebKit's "finished" after a failure is not reported).
    std::function<void()> onFinished;
    // A load that failed: provisional before it committed, timedOut when the time
    // limit stopped it (then without an error, and whether WebKit says more or not).
    std::function<void(const GError* error, bool provisional, bool timedOut)> onFailed;
    std::function<void()> onTitleChanged;
    std::function<void(const URL&)> onURLChanged;
    // Progress 0...1 while loading, none once done.
    std::function<void(std::optional<double>)> onProgress;
    std::function<void()> onHistoryChanged;

private:
    void observe();
    // Stops the load at its time limit and reports it as timed out.
    void stopAtLimit();

    ui::ObjectPtr<WebKitWebView> view_;
    std::vector<ui::SignalConnection> signals_;
    sigc::connection loadTimeoutConnection_;
    // The load that the time limit stopped has been reported; WebKit's own
    // failure for it, if one comes, is not.
    bool failureReportedAtLimit_ = false;
    // What that load was asked for: WebKit may still begin it after the stop.
    std::string stoppedAtLimitURI_;
    bool loadCommitted_ = false;
    bool loadFailed_ = false;
    dispatch::LifetimeToken lifetime_;
};

} // namespace wendar
