// Page loading: every page is offered to the content framework first; a page it
// declines goes to the web view, a failure to the load-failure page.

#include "app/content/BrowserContentError.h"
#include "app/content/BrowserContentView.h"
#include "app/content/ContentNavigationPolicy.h"
#include "app/window/BrowserContentHost.h"
#include "platform/values/UnicodeText.h"

namespace wendar {

namespace {

// The URL's explicit port, else the default of http and https, else 0.
int32_t defaultFilledPort(const URL& url) {
    if (url.port()) {
        return static_cast<int32_t>(*url.port());
    }
    const std::string scheme = lowercased(url.scheme());
    if (scheme == "https") {
        return 443;
    }
    if (scheme == "http") {
        return 80;
    }
    return 0;
}

} // namespace

// A visible start page is not removed here but held, and a later successful framework load
// releases it. The logs page is hidden instead. Either way, Back then returns to the start page.
void BrowserContentView::load(const URL& localURL) {
    lastLoadedURL_ = localURL;
    pendingForwardAction_ = nullptr;
    pendingHistoryFavicon_.reset();
    ++shownPage_;

    if (startPageView_) {
        const bool startPageShown = inViewTree(startPageView_.get());
        const bool logsPageShown = isShowingBackendLogsPage_;
        startPageHeldDuringLoad_ = startPageShown;
        if (logsPageShown) {
            hideBackendLogsPage();
            shouldShowStartPageOnBack_ = true;
            refreshNavigationState();
        }
        if (startPageShown) {
            shouldShowStartPageOnBack_ = true;
            refreshNavigationState();
        }
    } else if (isShowingBackendLogsPage_) {
        hideBackendLogsPage();
        shouldShowStartPageOnBack_ = true;
        refreshNavigationState();
    }
    dropErrorPage();

    // An address off this machine is its own remote address.
    if (!localURL.host().empty() && localURL.host() != "localhost" && !localURL.host().starts_with("127.0.0.")) {
        setWindowAddresses(localURL, std::nullopt);
    }
    // A fresh load is never a handback, so a framework decline sends it to the web view rather
    // than to the failure page.
    handedBackURL_.reset();
    loadInKestroframeView(localURL, false);
}

void BrowserContentView::reloadInKestroframeView(const URL& url) {
    // The cache bypass that reload sets applies to this one reload only.
    const bool bypass = bypassKestroframeCacheOnNextLoad_;
    bypassKestroframeCacheOnNextLoad_ = false;
    dropErrorPage();
    loadInKestroframeView(url, bypass);
}

// The canvas is made on the first framework load and kept across loads; makeCacheContext gives no
// context when no host is found.
void BrowserContentView::loadInKestroframeView(const URL& url, bool bypassCache) {
    if (!canvasView_) {
        canvasView_ = std::make_shared<KestroframeView>();
        canvasView_->delegate = this;
    }
    canvasView_->updateWindowActivationState(windowIsActive_);
    std::optional<KestroframeCacheContext> context = makeCacheContext(url);
    if (!canvasInViewTree_) {
        canvasInViewTree_ = true;
        canvasView_->updateWindowActivationState(windowIsActive_);
    }
    // A progress of 0 marks the start of the load for the host.
    notifyProgress(0.0);
    // A newer load, or the view's end, makes the outcome of this one moot.
    currentLoad_.renew();
    // handedBack is true when this URL is the one the web view last handed back to the framework.
    spawn(runKestroframeLoad(currentLoad_.watch(), this, canvasView_, url, std::move(context), bypassCache,
                             handedBackURL_ == std::optional<URL>(url)));
}

// There are three outcomes. Loaded shows the framework page and tears down the web view. A
// decline, unless the page was handed back, shuts the canvas down and loads the URL in the web
// view. Any other code or error shows the failure page. The canvas is held by shared_ptr, so it
// outlives the view dropping it during an await.
Task<void> BrowserContentView::runKestroframeLoad(dispatch::LifetimeToken::Watch current, BrowserContentView* self,
                                                  std::shared_ptr<KestroframeView> canvas, URL url,
                                                  std::optional<KestroframeCacheContext> context, bool bypassCache,
                                                  bool handedBack) {
    if (!current) {
        co_return;
    }
    std::exception_ptr failure;
    // This default only stands when the await throws, and then failure is set as well.
    KestroframeViewLoadResult result = KestroframeViewLoadResult::notKestroframe;
    try {
        result = co_await canvas->loadKestroframeContent(url.absoluteString(), context, bypassCache);
        if (result != KestroframeViewLoadResult::loaded && result != KestroframeViewLoadResult::notKestroframe) {
            throw BrowserContentError(BrowserContentError::Case::unrecognizedKestroframeReturnCode);
        }
        // A page that the web view handed back as framework content and that the
        // framework declines again would go back and forth for ever.
        if (result == KestroframeViewLoadResult::notKestroframe && handedBack) {
            throw BrowserContentError(BrowserContentError::Case::kestroframeContentDeclined);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer load of this tab, or the tab's end, makes this outcome moot.
    if (!current) {
        // A superseded load that succeeded is left as it is; any other superseded outcome shuts
        // its content down.
        if (!failure && result == KestroframeViewLoadResult::loaded) {
            co_return;
        }
        co_await canvas->shutdownKestroContent();
        co_return;
    }
    if (!failure && result == KestroframeViewLoadResult::loaded) {
        self->releaseHeldStartPage();
        self->tearDownWebView();
        canvas->updateWindowActivationState(self->windowIsActive_);
        self->currentDocumentURL_ = url;
        self->notifyProgress(std::nullopt);
        self->refreshNavigationState();
        co_return;
    }
    // The shutdown is awaited, so the load may have been superseded meanwhile, which is why
    // current is checked again.
    co_await canvas->shutdownKestroContent();
    if (!current) {
        co_return;
    }
    // A newer load may have made another canvas, which must not be dropped here.
    if (self->canvasView_ == canvas) {
        self->canvasInViewTree_ = false;
        self->canvasView_->delegate = nullptr;
        self->canvasView_.reset();
    }
    if (!failure) {
        self->loadInWebView(url);
        co_return;
    }
    self->currentDocumentURL_.reset();
    self->notifyProgress(std::nullopt);
    self->showLoadFailure(url, failure);
}

// The text after the last '@' is kept, so " user@box " gives "box". "user@" is kept whole because
// nothing follows the '@'. Blank or absent input gives nullopt.
std::optional<std::string> BrowserContentView::hostPart(const std::optional<std::string>& ofDestination) {
    if (!ofDestination) {
        return std::nullopt;
    }
    const std::string trimmed = trimmingWhitespaceAndNewlines(*ofDestination);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const auto at = trimmed.rfind('@');
    if (at != std::string::npos && at + 1 < trimmed.size()) {
        return trimmed.substr(at + 1);
    }
    return trimmed;
}

std::optional<KestroframeCacheContext> BrowserContentView::makeCacheContext(const URL& url) const {
    auto current = session();
    std::optional<std::string> serverID;
    if (current) {
        serverID = current->serverID();
    }
    const auto endpoint = remoteEndpoint();
    const auto remote = originalRemoteURL();

    std::vector<std::optional<std::string>> hosts;
    hosts.push_back(endpoint ? std::optional<std::string>(trimmingWhitespaceAndNewlines(endpoint->host)) : std::nullopt);
    hosts.push_back(remote ? std::optional<std::string>(remote->host()) : std::nullopt);
    hosts.push_back(url.host());
    hosts.push_back(current ? hostPart(current->sshDestination()) : std::nullopt);
    hosts.push_back(hostPart(currentSSHHost));
    std::optional<std::string> host;
    for (const auto& candidate : hosts) {
        if (candidate && !candidate->empty()) {
            host = candidate;
            break;
        }
    }
    if (!host) {
        return std::nullopt;
    }
    int32_t port = 0;
    if (endpoint && endpoint->port > 0) {
        port = endpoint->port;
    } else if (remote && defaultFilledPort(*remote) != 0) {
        port = defaultFilledPort(*remote);
    } else {
        port = defaultFilledPort(url);
    }
    return KestroframeCacheContext{serverID, *host, port};
}

} // namespace wendar
