#pragma once

#include "app/window/BrowserTabContent.h"

#include <webkit/webkit.h>

#include <string>
#include <vector>

namespace wendar {

// A tab's content as one plain WebKitWebView, with an optional start page shown
// until the first load (no logs page). Main thread only.
class PlainWebContent : public BrowserTabContent {
public:
    // startPage, when given, must outlive this object.
    explicit PlainWebContent(Gtk::Widget* startPage = nullptr);
    ~PlainWebContent() override;

    Gtk::Widget& widget() override { return stack_; }
    bool showsStartPage() const { return stack_.get_visible_child_name() == "start"; }
    WebKitWebView* webView() const { return webView_; }
    void load(const URL& localURL) override;
    void reload() override;
    void goBack() override;
    void goForward() override;
    bool canGoBack() const override;
    bool canGoForward() const override;
    std::optional<URL> currentURL() const override;
    std::optional<std::string> title() const override;
    // There is no logs page here yet: remembered for the caller to see.
    void showBackendLogsPage(const std::string& backendIdentifier) override;
    const std::vector<std::string>& requestedLogsPages() const { return requestedLogsPages_; }

private:
    WebKitWebView* webView_;
    Gtk::Widget* widget_;
    Gtk::Stack stack_;
    std::vector<gulong> handlers_;
    std::vector<std::string> requestedLogsPages_;
};

} // namespace wendar
