// The load-failure page that replaces whatever the tab showed when the
// framework could not load a page.

#include "app/content/BrowserContentView.h"
#include "platform/errors/Error.h"
#include "platform/values/URLComponents.h"

namespace wendar {

namespace {

// Rethrows the stored exception only to read its message: a null pointer, or an exception not
// derived from std::exception, both give "Unknown error".
std::string localizedDescription(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    return "Unknown error";
}

} // namespace

// Every other page kind is cleared first (document URL, web view, framework canvas, a start page
// held during the load, the start page and any older error page), so the error page is left as the
// tab's only page.
void BrowserContentView::showLoadFailure(const URL& url, const std::exception_ptr& error) {
    currentDocumentURL_.reset();
    tearDownWebView();
    if (canvasView_) {
        dropCanvasView(true);
    }
    releaseHeldStartPage();
    if (startPageView_) {
        removePage(startPageView_.get());
    }
    dropErrorPage();

    std::string details = "Local URL: " + url.absoluteString();
    if (auto remote = remoteURLText(url)) {
        details += "\nRemote URL: " + *remote;
    }
    errorPageView_ = std::make_unique<BrowserErrorPageView>(localizedDescription(error), details);
    addPage(*errorPageView_);

    ++shownPage_;
    currentPageTitle_ = "Failed to Load";
    currentFavicon_.reset();
    setTabTitle(currentPageTitle_, {});
    notifyProgress(std::nullopt);
}

std::optional<std::string> BrowserContentView::remoteURLText(const URL& forURL) const {
    if (auto remote = originalRemoteURL()) {
        return remote->absoluteString();
    }
    const auto endpoint = remoteEndpoint();
    if (!endpoint) {
        return std::nullopt;
    }
    URLComponents components;
    components.scheme = !forURL.scheme().empty() ? forURL.scheme() : endpoint->port == 443 ? "https" : "http";
    // An empty endpoint host leaves the components without a host.
    if (!endpoint->host.empty()) {
        components.host = endpoint->host;
    }
    components.port = endpoint->port;
    components.percentEncodedPath = "/";
    if (auto url = components.url()) {
        return url->absoluteString();
    }
    return endpoint->host + ":" + std::to_string(endpoint->port);
}

} // namespace wendar
