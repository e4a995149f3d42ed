#pragma once

#include "app/content/BrowserErrorPageView.h"
#include "app/content/FaviconLoader.h"
#include "app/content/FindBar.h"
#include "app/content/WebPage.h"
#include "app/session/BrowserSessionContentView.h"
#include "app/startpage/BackendLogsView.h"
#include "app/startpage/BackendLogsViewDelegate.h"
#include "app/startpage/StartPageView.h"
#include "app/startpage/StartPageViewDelegate.h"
#include "app/window/BrowserWindowContent.h"
#include "kestroframe/KestroframeView.h"
#include "platform/dispatch/LifetimeToken.h"
#include "platform/dispatch/Task.h"
#include "platform/ui/SignalConnection.h"

#include <gtkmm.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendar {

class ServerWebsiteDataStores;
class WarmWebProcess;

class BrowserContentHost;

// The content area of one browser tab: the start page, the backend logs page,
// the load-failure page, a framework page or a web page, with back and forward
// across all of them, reload, a find bar and the develop commands for web pages.
// Every load is offered to the content framework first and shown in the tab's
// web view when the framework declines it.
//
// Pages are children of the view (an overlay): a page "in the view tree" is one
// of its children, and the later child lies on top. The find bar floats above
// them in the top-right corner.
//
// The two addresses of the page (the local forwarded URL that is loaded and the
// server's) are kept by the tab's window (its tab page view); this view reads
// and writes them through its window (BrowserContentHost).
//
// Main queue only.
class BrowserContentView : public Gtk::Overlay,
                           public BrowserWindowContent,
                           public KestroframeViewDelegate,
                           public StartPageViewDelegate,
                           public BackendLogsViewDelegate {
public:
    // The views of a server share its website data, kept in websiteData (which outlives the view).
    BrowserContentView(bool shouldFocusAddressBarOnStartPage, ServerWebsiteDataStores& websiteData);
    ~BrowserContentView() override;

    // The content view of a window, as its window controller holds it.
    static BrowserContentView* of(BrowserWindowContent* content) { return dynamic_cast<BrowserContentView*>(content); }

    // The tab's window (weak). Changing it moves the reload observer.
    void setContentHost(const std::shared_ptr<BrowserContentHost>& host) override;

    // How long a web load may go without finishing before it fails; tests shorten it.
    static std::chrono::milliseconds loadTimeout;

    // ---- Page loading (BrowserContentViewLoading.cpp)
    void load(const URL& localURL) override;
    void reloadInKestroframeView(const URL& url);
    void loadInKestroframeView(const URL& url, bool bypassCache);
    std::optional<KestroframeCacheContext> makeCacheContext(const URL& url) const;
    static std::optional<std::string> hostPart(const std::optional<std::string>& ofDestination);
    // The page as the server sees it, and the endpoint behind its forward (the window's).
    std::optional<URL> originalRemoteURL() const;
    std::optional<BrowserSession::RemoteEndpoint> remoteEndpoint() const override;
    std::optional<std::string> remoteAddressDisplayText() const;
    const std::optional<URL>& currentDocumentURL() const { return currentDocumentURL_; }
    const std::optional<URL>& lastLoadedURL() const { return lastLoadedURL_; }
    KestroframeView* canvasView() const { return canvasView_.get(); }
    std::string currentSSHHost;
    void setCurrentSSHHost(const std::string& destination) override { currentSSHHost = destination; }

    // ---- Page switching, history and reload (BrowserContentViewPages.cpp)
    void showStartPage(bool preserveForward);
    void showBackendLogsPage(const std::optional<std::string>& selecting);
    void showBackendLogsPage(const std::string& backendIdentifier) override;
    void hideBackendLogsPage();
    void updateCachedBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                 const std::vector<BackendLogsSnapshot>& snapshots) override;
    void updateAgentState(const BrowserSession::KestroAgentState& state) override;
    void goBack() override;
    void goForward() override;
    std::pair<bool, bool> navigationAvailability() const;
    bool canGoBack() const override { return navigationAvailability().first; }
    bool canGoForward() const override { return navigationAvailability().second; }
    void refreshNavigationState();
    void refreshCurrentPage() override;
    void reload() override;
    void openActivePort(int32_t localPort);
    void navigateToLocalPort(int32_t port);
    void refreshBackendRepository(const std::optional<URL>& repository);
    bool isShowingBackendLogsPage() const { return isShowingBackendLogsPage_; }
    bool shouldShowStartPageOnBack() const { return shouldShowStartPageOnBack_; }
    bool hasPendingForwardAction() const { return static_cast<bool>(pendingForwardAction_); }
    const std::string& backendLogsSubscriptionToken() const { return backendLogsSubscriptionToken_; }
    // The pages, once made; null before.
    StartPageView* startPage() const { return startPageView_.get(); }
    BackendLogsView* logsPage() const { return backendLogsView_.get(); }
    BrowserSessionStartPage* startPageView() override { return startPageView_.get(); }
    BrowserSessionLogsPage* backendLogsView() override { return backendLogsView_.get(); }

    // ---- Lifecycle and window hooks (BrowserContentView.cpp)
    void windowWillClose() override;
    void tabWillBeHidden() override;
    void tabShownWithKeyboard() override;
    void tearDownWebView();
    bool windowIsActive() const { return windowIsActive_; }
    // Shuts a framework view down and lets it go: the end of every framework view.
    static Task<void> shutdownCanvasTask(std::shared_ptr<KestroframeView> canvas);
    // The framework view that an outside program's content is handed to, with
    // that program's two connections once the hand-off completes. It lives with
    // this window: closing the window shuts it down and closes them.
    void hostExternalContentView(std::shared_ptr<KestroframeView> view);
    KestroframeView* externalContentView() const { return externalContentView_.get(); }

    // ---- Web view (BrowserContentViewWebView.cpp)
    void loadInWebView(const URL& url);
    void openInNewWindow(const URL& url);
    static bool isCancellationError(const GError* error) { return WebPage::isCancellationError(error); }
    WebKitWebView* webView() const { return webPage_ ? webPage_->view() : nullptr; }
    WebPage* webPage() const { return webPage_.get(); }

    // ---- Develop commands (BrowserContentViewWebView.cpp)
    void showWebInspector();
    void showJavaScriptConsole();
    void showPageResources();
    void emptyCaches();

    // ---- Find bar
    // The standard find commands by tag: 1 show, 2 next, 3 previous, 7 use selection.
    void performFindPanelAction(std::optional<int> tag) { findBar_.performAction(tag); }
    FindBar& findBar() { return findBar_; }
    bool findBarShown() const { return findBar_.shown(); }

    // ---- Load-failure page (BrowserContentViewFailure.cpp)
    void showLoadFailure(const URL& url, const std::exception_ptr& error);
    std::optional<std::string> remoteURLText(const URL& forURL) const;
    BrowserErrorPageView* errorPageView() const { return errorPageView_.get(); }

    // ---- Titles and favicons (BrowserContentViewTitles.cpp)
    void setTabTitle(const std::string& title, const Glib::RefPtr<Gdk::Texture>& icon);
    const std::string& currentPageTitle() const { return currentPageTitle_; }
    Glib::RefPtr<Gdk::Texture> currentFavicon() const override { return currentFavicon_; }
    void applyFavicon(const Glib::RefPtr<Gdk::Texture>& image);
    // Largest icon that is fetched or decoded for a tab or the port history.
    static constexpr std::size_t maximumIconBytes = FaviconLoader::maximumIconBytes;
    // The icon scripts run in every finished page: each yields a URL string or null.
    static const char* const faviconScript;
    static const char* const touchIconScript;

    // What the tab shows now: "start", "logs", "failure", "framework", "web" or "none".
    std::string visiblePage() const;

    // BrowserTabContent
    Gtk::Widget& widget() override { return *this; }
    std::optional<URL> currentURL() const override;
    std::optional<std::string> title() const override;

    // KestroframeViewDelegate
    void kestroframeViewDidUpdatePageTitle(KestroframeView& view, const std::optional<std::string>& title) override;
    void kestroframeViewDidUpdateFavicon(KestroframeView& view, const std::optional<KestroframeImage>& icon) override;
    void kestroframeViewDidUpdateStartPageMetadata(KestroframeView& view,
                                                   const KestroframeStartPageMetadata& metadata) override;
    void kestroframeViewDidRequestOpenWindow(KestroframeView& view, const std::string& urlString,
                                             const std::optional<std::string>& displayString,
                                             const std::optional<std::pair<double, double>>& preferredSize) override;

    // StartPageViewDelegate (BrowserContentViewRequests.cpp)
    void startPageViewDidRequestAgentInstall(StartPageView& page) override;
    void startPageViewDidRequestNewBackend(StartPageView& page) override;
    void startPageViewDidRequestStartOrInstallBackend(StartPageView& page, const std::string& identifier) override;
    void startPageViewDidRequestInstallBackend(StartPageView& page, const std::string& identifier) override;
    void startPageViewDidRequestStartBackend(StartPageView& page, const std::string& identifier) override;
    void startPageViewDidRequestStopBackend(StartPageView& page, const std::string& identifier) override;
    void startPageViewDidRequestRefreshBackendStatus(StartPageView& page, const std::string& identifier) override;
    void startPageViewDidRequestUpdateBackend(StartPageView& page, const std::string& identifier) override;
    void startPageViewDidRequestRemoveBackend(StartPageView& page, const std::string& identifier) override;
    void startPageViewDidRequestBackendLogsFor(StartPageView& page,
                                               const std::optional<std::string>& identifier) override;
    void startPageViewDidRequestRefreshRepository(StartPageView& page, const std::optional<URL>& repository) override;
    void startPageViewDidRequestOpenForwardedPort(StartPageView& page, std::int32_t localPort) override;
    void startPageViewDidRequestOpenServerPort(StartPageView& page, std::int32_t serverPort) override;
    void startPageViewDidRequestForgetPortForward(StartPageView& page, std::int32_t localPort) override;
    void startPageViewDidRequestRemoveHistoryEntry(StartPageView& page,
                                                   const BrowserSession::RemoteEndpoint& endpoint) override;
    void startPageViewDidRenamePortEntry(StartPageView& page, const BrowserSession::RemoteEndpoint& endpoint,
                                         const std::optional<std::string>& title) override;

    // BackendLogsViewDelegate
    void backendLogsViewDidSelectBackend(BackendLogsView& view, const std::string& identifier) override;

protected:
    void root_vfunc() override;
    void unroot_vfunc() override;

private:
    std::shared_ptr<BrowserSession> session() const;
    bool inViewTree(const Gtk::Widget* page) const;
    // Whether the window's keyboard focus is on this view or inside it (or nowhere).
    bool holdsKeyboardFocus();
    void addPage(Gtk::Widget& page);
    void removePage(Gtk::Widget* page);
    void dropCanvasView(bool shutDown);
    void dropExternalContentView();
    void dropErrorPage();
    void installKeyboardShortcuts();
    void updateWindowKeyState();
    void watchWindowVisibility();
    void notifyProgress(std::optional<double> progress, bool animated = true);
    void resetWindowAddressBar();
    void setWindowAddresses(const std::optional<URL>& remoteURL,
                            const std::optional<BrowserSession::RemoteEndpoint>& endpoint);

    // current ends with a newer load or the view.
    static Task<void> runKestroframeLoad(dispatch::LifetimeToken::Watch current, BrowserContentView* self,
                                         std::shared_ptr<KestroframeView> canvas, URL url,
                                         std::optional<KestroframeCacheContext> context, bool bypassCache,
                                         bool handedBack);

    // Web view
    WebKitNetworkSession* networkSession() const;
    void prepareWebProcess();
    void prepareWebProcessAfterFirstFrame();
    void createWebView();
    void observeWebPage();
    bool decideNavigationPolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    bool decideResponsePolicy(WebKitResponsePolicyDecision* decision);
    URL serverSideTarget(const URL& url) const;
    void webViewCommitted();
    void webViewTitleChanged();
    void webViewFinished();
    void webViewFailed(const GError* error, bool provisional, bool timedOut);

    // Titles and favicons
    void pageFinished();
    void discoverFavicon();
    void discoverTouchIcon();
    struct HistoryIconTarget {
        BrowserSession::RemoteEndpoint endpoint;
        BrowserSession::FaviconSource source;
    };
    void loadFavicon(const URL& url, bool applyToTab, std::optional<HistoryIconTarget> history);
    void iconLoaded(const Glib::RefPtr<Gdk::Texture>& image, bool applyToTab, std::optional<HistoryIconTarget> history);
    void recordHistoryIcon(const Glib::RefPtr<Gdk::Texture>& image, const HistoryIconTarget& target);
    void evaluateScript(const char* script, std::function<void(std::optional<std::string>)> done);

    dispatch::LifetimeToken lifetime_;
    std::weak_ptr<BrowserContentHost> contentHost_;

    ServerWebsiteDataStores& websiteDataStores_;
    Gtk::Box base_;
    std::shared_ptr<KestroframeView> canvasView_;
    std::shared_ptr<KestroframeView> externalContentView_;
    bool canvasInViewTree_ = false;
    std::unique_ptr<WebPage> webPage_;
    // The server's web process, started before the first page is asked for.
    std::shared_ptr<WarmWebProcess> warmWebProcess_;
    sigc::connection warmWebProcessStart_;

    FaviconLoader faviconLoader_;
    std::string currentPageTitle_ = "Loading...";
    Glib::RefPtr<Gdk::Texture> currentFavicon_;
    std::optional<HistoryIconTarget> pendingHistoryFavicon_;
    // Counts the pages the tab has shown (every load, committed web page and
    // built-in page): what was reported about a page that has gone is dropped.
    std::uint64_t shownPage_ = 0;
    struct HistoryTitleTarget {
        BrowserSession::RemoteEndpoint endpoint;
        BrowserSession::TitleSource source;
    };
    std::optional<HistoryTitleTarget> pendingHistoryTitle_;

    std::unique_ptr<StartPageView> startPageView_;
    bool shouldFocusAddressBarOnStartPage_;
    std::unique_ptr<BackendLogsView> backendLogsView_;
    bool isShowingBackendLogsPage_ = false;
    std::string backendLogsSubscriptionToken_;
    std::function<void()> pendingForwardAction_;
    std::optional<URL> lastLoadedURL_;
    std::unique_ptr<BrowserErrorPageView> errorPageView_;
    std::optional<URL> currentDocumentURL_;
    bool windowIsActive_ = false;
    bool windowClosed_ = false;
    bool shouldShowStartPageOnBack_ = false;
    // The start page stays on screen while a page typed on it loads, until that
    // page has content: a load that fails early leaves the start page in place.
    bool startPageHeldDuringLoad_ = false;
    // The web view's pending load was sent away by the navigation policy (to
    // the default browser, or nowhere); its cancellation then ends the load.
    bool loadLeftTheTab_ = false;
    void releaseHeldStartPage();
    // restoreStartPage: the load ended without an error of its own (it left
    // the tab), so the tab shows the start page as it was before, title and
    // address field included.
    void keepStartPageAfterFailedLoad(bool restoreStartPage = false);
    bool bypassKestroframeCacheOnNextLoad_ = false;
    // Renewed at each load: a framework outcome of an older load than the latest changes nothing.
    dispatch::LifetimeToken currentLoad_;
    // A URL that a web page handed back to the framework: declined again, it fails.
    std::optional<URL> handedBackURL_;

    FindBar findBar_{*this};

    // Window
    sigc::connection windowActiveConnection_;
    sigc::connection windowRealizeConnection_;
    ui::SignalConnection surfaceStateConnection_;
    GdkSurface* watchedSurface_ = nullptr;
};

} // namespace wendar
