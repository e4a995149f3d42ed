#pragma once

#include "app/session/BrowserSessionContentView.h"
#include "app/startpage/BackendLogsView.h"
#include "app/startpage/StartPageView.h"
#include "app/window/BrowserTabContent.h"
#include "kestroframe/KestroframeView.h"

#include <gtkmm.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

class BrowserWindowController;

// The content area of one browser tab: the start page, the backend logs page,
// the load-failure page, a framework page or a web page, with back and forward
// across all of them and a find bar for web pages. Every load is offered to the
// content framework first and shown in the tab's web view when it declines.
// The session keeps the cached copies of its data current (the fields of
// BrowserSessionContentView) and reaches the pages through it.
//
// Main queue only.
class BrowserContentView : public Gtk::Box,
                           public BrowserSessionContentView,
                           public BrowserTabContent,
                           public KestroframeViewDelegate {
public:
    explicit BrowserContentView(bool shouldFocusAddressBarOnStartPage);
    ~BrowserContentView() override;

    // The controller of the tab (weak): set by whoever opens the tab.
    std::weak_ptr<BrowserWindowController> windowController;

    // How long a web load may go without finishing before it fails.
    static std::chrono::milliseconds loadTimeout;

    void showSession(const std::shared_ptr<BrowserSession>& session);
    std::string serverText() const { return serverLabel_.get_text(); }
    bool shouldFocusAddressBarOnStartPage() const { return shouldFocusAddressBarOnStartPage_; }

    // What the tab shows now: "start", "logs", "failure", "framework" or "web".
    std::string visiblePage() const;
    WebKitWebView* webView() const { return webView_; }
    const std::string& currentPageTitle() const { return currentPageTitle_; }
    std::string failureText() const { return failureDetail_.get_text(); }

    // Find bar
    void showFindBar();
    void closeFindBar();
    void findText(const std::string& text, bool backwards = false);
    bool findBarVisible() const { return findBar_.get_search_mode(); }
    std::optional<unsigned> findMatchCount() const { return findMatchCount_; }
    Gtk::SearchEntry& findEntry() { return findEntry_; }

    // Develop commands: act on a web page only.
    void showWebInspector();
    void showJavaScriptConsole();
    void showPageResources();
    void emptyCaches();

    // Switches to the start page (keeping the web history for Forward).
    void showStartPage();
    void showLoadFailure(const std::string& url, const std::string& message);

    // BrowserTabContent
    Gtk::Widget& widget() override { return *this; }
    void load(const URL& localURL) override;
    void reload() override;
    void goBack() override;
    void goForward() override;
    bool canGoBack() const override;
    bool canGoForward() const override;
    std::optional<URL> currentURL() const override;
    std::optional<std::string> title() const override;
    void showBackendLogsPage(const std::string& backendIdentifier) override;

    // BrowserSessionContentView
    BrowserSessionStartPage* startPageView() override;
    BrowserSessionLogsPage* backendLogsView() override;
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint() const override;
    void updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                 const std::vector<BackendLogsSnapshot>& snapshots) override;

    // KestroframeViewDelegate
    void kestroframeViewDidUpdatePageTitle(KestroframeView& view, const std::optional<std::string>& title) override;
    void kestroframeViewDidUpdateFavicon(KestroframeView& view, const std::optional<KestroframeImage>& icon) override;
    void kestroframeViewDidUpdateStartPageMetadata(KestroframeView& view,
                                                   const KestroframeStartPageMetadata& metadata) override;
    void kestroframeViewDidRequestOpenWindow(KestroframeView& view, const std::string& urlString,
                                             const std::optional<std::string>& displayString,
                                             const std::optional<std::pair<double, double>>& preferredSize) override;

private:
    // Where Back from a loaded page goes when the web history has no earlier entry.
    enum class BuiltInPage { none, start, logs };

    static Task<void> runFrameworkLoad(std::weak_ptr<bool> alive, BrowserContentView* self, uint64_t generation,
                                       std::string url, bool bypassCache);
    void loadInWebView(const std::string& url);
    void ensureWebView();
    void tearDownWebView();
    void setPage(const std::string& name);
    void setTabTitle(const std::string& title);
    void notifyHistoryChanged();
    void notifyProgress(std::optional<double> progress);
    void openInNewTab(const std::string& uri);
    void armLoadTimeout();
    void disarmLoadTimeout();
    void pageFinished();
    void recordFavicon();
    WebKitNetworkSession* networkSession();

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static void loadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);

    bool shouldFocusAddressBarOnStartPage_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::weak_ptr<BrowserSession> session_;

    Gtk::SearchBar findBar_;
    Gtk::Box findBox_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::SearchEntry findEntry_;
    Gtk::Label findCountLabel_;
    Gtk::Button findPreviousButton_, findNextButton_, findDoneButton_;
    std::optional<unsigned> findMatchCount_;

    Gtk::Stack stack_;
    Gtk::Box startBox_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Label serverLabel_;
    StartPageView startPage_;
    BackendLogsView logsPage_;
    Gtk::Box failureBox_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Image failureIcon_;
    Gtk::Label failureHeading_, failureAddress_, failureDetail_;
    Gtk::Box frameworkBox_;

    std::unique_ptr<KestroframeView> canvasView_;
    WebKitWebView* webView_ = nullptr;
    std::vector<gulong> webViewHandlers_;

    uint64_t loadGeneration_ = 0;
    std::optional<URL> lastLoadedURL_;
    std::optional<std::string> currentDocumentURL_;
    std::optional<std::string> failedURL_;
    BuiltInPage backTarget_ = BuiltInPage::none;
    BuiltInPage forwardFrom_ = BuiltInPage::none; // the built-in page shown after Back from the web page
    std::string currentPageTitle_;
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint_;
    sigc::connection loadTimeoutConnection_;
    bool timedOut_ = false;
};

} // namespace wendar
