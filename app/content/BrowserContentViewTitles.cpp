// The page's title and icon: rendered into the tab and the address bar, found in
// every finished web page by two scripts, and recorded in the session's port
// history with where they came from.

#include "app/content/BrowserContentView.h"
#include "app/content/FaviconLoader.h"
#include "app/window/BrowserContentHost.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/URLComponents.h"
#include "platform/values/UnicodeText.h"

#include <memory>


namespace wendar {

// Runs in the page and returns an absolute URL: the first link whose rel contains "shortcut icon",
// else the first other link whose rel contains "icon", else /favicon.ico at the page's origin; an
// href that fails to parse is skipped. Example: rel="icon" href="a.png" followed by rel="shortcut
// icon" href="b.ico" gives b.ico.
const char* const BrowserContentView::faviconScript = R"JS(
(function () {
  function normalize(text) {
    if (!text) { return null; }
    try { return new URL(text, window.location.origin).href; } catch (e) { return null; }
  }
  var first = null, second = null;
  var links = document.getElementsByTagName('link');
  for (var i = 0; i < links.length; i++) {
    var rel = (links[i].getAttribute('rel') || '').toLowerCase();
    var href = normalize(links[i].getAttribute('href'));
    if (!rel || !href) { continue; }
    if (rel.indexOf('shortcut icon') !== -1) { if (first === null) { first = href; } }
    else if (rel.indexOf('icon') !== -1) { if (second === null) { second = href; } }
  }
  return first || second || normalize('/favicon.ico');
})()
)JS";

// Returns the touch icon with the largest first width in its sizes attribute (none or unparsable
// counts as 0), a tie going to the precomposed rel, or null when none matches. Example:
// sizes="180x180" beats "152x152 167x167" (152). A precomposed rel also contains
// "apple-touch-icon", but at equal size rank 1 never replaces rank 0.
const char* const BrowserContentView::touchIconScript = R"JS(
(function () {
  function normalize(text) {
    if (!text) { return null; }
    try { return new URL(text, window.location.origin).href; } catch (e) { return null; }
  }
  var candidates = ['apple-touch-icon-precomposed', 'apple-touch-icon'];
  var best = null, bestSize = 0, bestRank = 0;
  var links = document.getElementsByTagName('link');
  for (var i = 0; i < links.length; i++) {
    var rel = (links[i].getAttribute('rel') || '').toLowerCase();
    var href = normalize(links[i].getAttribute('href'));
    if (!rel || !href) { continue; }
    for (var rank = 0; rank < candidates.length; rank++) {
      if (rel.indexOf(candidates[rank]) === -1) { continue; }
      var sizes = links[i].getAttribute('sizes') || '';
      var size = parseInt(sizes.split(/[ ,]/)[0].split('x')[0], 10);
      if (isNaN(size)) { size = 0; }
      if (best === null || size > bestSize || (size === bestSize && rank < bestRank)) {
        best = href; bestSize = size; bestRank = rank;
      }
    }
  }
  return best;
})()
)JS";

namespace {

std::optional<std::vector<uint8_t>> pngData(const Glib::RefPtr<Gdk::Texture>& image) {
    return FaviconLoader::pngData(image);
}

} // namespace

// Nothing is shown while the view is detached or its window has closed. Without a controller only
// the title reaches onTitleChanged, though the icon is still kept in currentFavicon_ for later
// calls.
void BrowserContentView::setTabTitle(const std::string& title, const Glib::RefPtr<Gdk::Texture>& icon) {
    if (!get_root() || windowClosed_) {
        return;
    }
    currentFavicon_ = icon;
    if (webPage_) {
        webPage_->setAccessibleTitle(title);
    }
    auto controller = contentHost_.lock();
    if (!controller) {
        if (onTitleChanged) {
            onTitleChanged(title);
        }
        return;
    }
    controller->setTabTitle(title);
    controller->setTabIcon(icon);
    controller->tabPageView().setAddressBarTitle(title, icon);
}

// With no web page the script is not run and done is never called, so whatever a caller parked
// stays parked.
void BrowserContentView::evaluateScript(const char* script, std::function<void(std::optional<std::string>)> done) {
    if (webPage_) {
        webPage_->evaluateScript(script, std::move(done));
    }
}

// After each finished web page: its icon for the tab, the touch icon or icon for
// the port history, and the title for the port history.
void BrowserContentView::pageFinished() {
    // The tab's icon is looked for after every page; the touch icon only when the tab page holds a
    // pending favicon source, which discoverTouchIcon consumes.
    discoverFavicon();
    auto controller = contentHost_.lock();
    if (controller && controller->tabPageView().pendingFaviconSource) {
        discoverTouchIcon();
    }
    const auto endpoint = remoteEndpoint();
    if (endpoint && controller && controller->tabPageView().pendingTitleSource) {
        // The pending source is taken and cleared here, so it serves at most one finished page.
        const auto source = *controller->tabPageView().pendingTitleSource;
        controller->tabPageView().pendingTitleSource.reset();
        const char* title = webView() ? webkit_web_view_get_title(webView()) : nullptr;
        const std::string trimmed = trimmingWhitespaceAndNewlines(title ? title : "");
        // A non-empty title goes straight into the history; an empty one parks the endpoint and
        // source for webViewTitleChanged, and webViewCommitted clears them when the next page
        // commits.
        if (!trimmed.empty() && controller->tabSession()) {
            controller->tabSession()->setHistoryTitle(*endpoint, trimmed, source);
        } else if (trimmed.empty()) {
            // WebKitGTK may tell the title only after the load has finished.
            pendingHistoryTitle_ = HistoryTitleTarget{*endpoint, source};
        }
    }
}

void BrowserContentView::webViewTitleChanged() {
    const char* title = webkit_web_view_get_title(webView());
    // A null or empty title is ignored, so the tab keeps its previous one.
    if (!title || !*title) {
        return;
    }
    currentPageTitle_ = title;
    setTabTitle(currentPageTitle_, currentFavicon_);
    const std::string trimmed = trimmingWhitespaceAndNewlines(title);
    // A title parked by pageFinished is written once with its recorded source and then dropped.
    if (pendingHistoryTitle_ && !trimmed.empty()) {
        const HistoryTitleTarget target = *pendingHistoryTitle_;
        pendingHistoryTitle_.reset();
        if (auto current = session()) {
            current->setHistoryTitle(target.endpoint, trimmed, target.source);
        }
    }
}

void BrowserContentView::discoverFavicon() {
    evaluateScript(faviconScript, [this](std::optional<std::string> result) {
        // A result that is null or not a URL leaves the tab icon as it is; a found icon is loaded
        // for the tab only, with no history entry.
        if (auto url = result ? URL::parse(*result) : std::nullopt) {
            loadFavicon(*url, true, std::nullopt);
        }
    });
}

void BrowserContentView::discoverTouchIcon() {
    auto controller = contentHost_.lock();
    if (!controller || !controller->tabPageView().pendingFaviconSource) {
        return;
    }
    // The source is consumed before the endpoint check, so a page without a remote endpoint loses
    // it.
    const auto source = *controller->tabPageView().pendingFaviconSource;
    controller->tabPageView().pendingFaviconSource.reset();
    const auto endpoint = remoteEndpoint();
    if (!endpoint) {
        return;
    }
    const HistoryIconTarget target{*endpoint, source};
    // Fallbacks: no touch icon means the tab's current favicon is recorded if it has already
    // loaded; otherwise the target is parked and applyFavicon records the next icon for it.
    evaluateScript(touchIconScript, [this, target](std::optional<std::string> result) {
        if (auto url = result ? URL::parse(*result) : std::nullopt) {
            loadFavicon(*url, false, target);
        } else if (currentFavicon_) {
            recordHistoryIcon(currentFavicon_, target);
        } else {
            pendingHistoryFavicon_ = target;
        }
    });
}

void BrowserContentView::loadFavicon(const URL& url, bool applyToTab, std::optional<HistoryIconTarget> history) {
    // The page's own URL goes to the loader with the icon URL; it is nullopt when the web view has
    // no URI.
    std::optional<URL> page;
    if (webView() && webkit_web_view_get_uri(webView())) {
        page = URL::parse(webkit_web_view_get_uri(webView()));
    }
    faviconLoader_.load(url, page, [this, applyToTab, history](Glib::RefPtr<Gdk::Texture> image) {
        iconLoaded(image, applyToTab, history);
    });
}

void BrowserContentView::iconLoaded(const Glib::RefPtr<Gdk::Texture>& image, bool applyToTab,
                                    std::optional<HistoryIconTarget> history) {
    // A failed load clears the tab icon only for tab loads; a history-only load simply gives up
    // and leaves any parked target in place.
    if (!image) {
        if (applyToTab) {
            currentFavicon_.reset();
            setTabTitle(currentPageTitle_, {});
        }
        return;
    }
    if (applyToTab) {
        applyFavicon(image);
    }
    if (history) {
        recordHistoryIcon(image, *history);
    }
}

void BrowserContentView::recordHistoryIcon(const Glib::RefPtr<Gdk::Texture>& image, const HistoryIconTarget& target) {
    auto controller = contentHost_.lock();
    if (!controller || !controller->tabSession()) {
        return;
    }
    // History stores PNG bytes; if the image cannot be converted, nothing is recorded.
    if (auto data = pngData(image)) {
        controller->tabSession()->setHistoryFavicon(target.endpoint, std::move(*data), target.source);
    }
}

void BrowserContentView::applyFavicon(const Glib::RefPtr<Gdk::Texture>& image) {
    currentFavicon_ = image;
    setTabTitle(currentPageTitle_, image);
    // An icon shown in the tab also fills a parked history target, once.
    if (image && pendingHistoryFavicon_) {
        const HistoryIconTarget target = *pendingHistoryFavicon_;
        pendingHistoryFavicon_.reset();
        recordHistoryIcon(image, target);
    }
}

// ---- The framework view's reports

void BrowserContentView::kestroframeViewDidUpdatePageTitle(KestroframeView&, const std::optional<std::string>& title) {
    // Framework titles are trimmed, and a blank one leaves the previous title in place.
    const std::string trimmed = trimmingWhitespaceAndNewlines(title.value_or(""));
    if (trimmed.empty()) {
        return;
    }
    currentPageTitle_ = trimmed;
    setTabTitle(currentPageTitle_, currentFavicon_);
}

void BrowserContentView::kestroframeViewDidUpdateFavicon(KestroframeView&, const std::optional<KestroframeImage>& icon) {
    // No icon goes the same way as an icon, so that the framework's reports apply in their order.
    // An icon back after its page has gone would land on the next page's tab and history entry.
    faviconLoader_.decode(icon ? icon->data : std::vector<uint8_t>(),
                          [this, page = shownPage_](Glib::RefPtr<Gdk::Texture> image) {
                              if (page == shownPage_) {
                                  applyFavicon(image);
                              }
                          });
}

void BrowserContentView::kestroframeViewDidUpdateStartPageMetadata(KestroframeView&,
                                                                   const KestroframeStartPageMetadata& metadata) {
    // Start page metadata goes straight into the session's history under the startPage sources.
    const auto endpoint = remoteEndpoint();
    auto current = session();
    if (!endpoint || !current) {
        return;
    }
    if (metadata.title) {
        current->setHistoryTitle(*endpoint, metadata.title, BrowserSession::TitleSource::startPage);
    }
    if (metadata.icon) {
        // The endpoint is captured by value and the session fetched again after decoding, so the
        // icon lands on the page that reported it, or nowhere once the session is gone.
        faviconLoader_.decode(metadata.icon->data, [this, endpoint = *endpoint](Glib::RefPtr<Gdk::Texture> image) {
            auto current = session();
            if (auto data = current ? pngData(image) : std::nullopt) {
                current->setHistoryFavicon(endpoint, std::move(*data), BrowserSession::FaviconSource::startPage);
            }
        });
    }
}

void BrowserContentView::kestroframeViewDidRequestOpenWindow(KestroframeView&, const std::string& urlString,
                                                             const std::optional<std::string>& displayString,
                                                             const std::optional<std::pair<double, double>>& preferredSize) {
    auto controller = contentHost_.lock();
    const std::string trimmed = trimmingWhitespaceAndNewlines(urlString);
    if (!controller || trimmed.empty()) {
        return;
    }
    std::optional<URL> target;
    if (auto parsed = URL::parse(trimmed); parsed && !parsed->scheme().empty()) {
        target = parsed;
    } else {
        const std::optional<URL> base = originalRemoteURL() ? originalRemoteURL() : currentDocumentURL_;
        if (!base) {
            return;
        }
        target = base->resolving(trimmed);
        if (!target) {
            return;
        }
    }
    target = serverSideTarget(*target);
    std::optional<std::pair<int, int>> contentSize;
    if (preferredSize) {
        // The preferred size is truncated to whole pixels: 640.7 by 480.2 becomes 640 by 480.
        contentSize = std::make_pair(static_cast<int>(preferredSize->first), static_cast<int>(preferredSize->second));
    }
    if (auto opened = controller->openContentWindow(false, false, contentSize)) {
        // The URL is loaded only if the controller actually opened a window.
        opened->tabPageView().navigate(*target, std::nullopt, displayString);
    }
}

} // namespace wendar
