// The page's title and icon: rendered into the tab and the address bar, found in
// every finished web page by two scripts, and recorded in the session's port
// history with where they came from.

#include "app/content/BrowserContentView.h"
#include "app/window/BrowserWindowController.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/URLComponents.h"
#include "platform/values/UnicodeText.h"

#include <libsoup/soup.h>

#include <cstring>

namespace wendar {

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

Glib::RefPtr<Gdk::Texture> textureFromBytes(const std::vector<uint8_t>& bytes) {
    if (bytes.empty() || bytes.size() > BrowserContentView::maximumIconBytes) {
        return {};
    }
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GdkTexture* texture = gdk_texture_new_from_bytes(data, nullptr);
    g_bytes_unref(data);
    return texture ? Glib::wrap(texture) : Glib::RefPtr<Gdk::Texture>();
}

std::optional<std::vector<uint8_t>> pngData(const Glib::RefPtr<Gdk::Texture>& image) {
    if (!image) {
        return std::nullopt;
    }
    GBytes* png = gdk_texture_save_to_png_bytes(image->gobj());
    if (!png) {
        return std::nullopt;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const uint8_t*>(g_bytes_get_data(png, &size));
    std::optional<std::vector<uint8_t>> data;
    if (size > 0) {
        data = std::vector<uint8_t>(bytes, bytes + size);
    }
    g_bytes_unref(png);
    return data;
}

// The bytes of a data: URL: Base64 when its header says so, else the
// percent-decoded payload; none without a comma, with bad escapes or over the cap.
std::optional<std::vector<uint8_t>> dataURLBytes(const std::string& url) {
    const auto comma = url.find(',');
    if (comma == std::string::npos) {
        return std::nullopt;
    }
    const std::string header = url.substr(0, comma);
    const std::string payload = url.substr(comma + 1);
    // Base64 and percent-encoding only ever shrink: a payload within the cap's
    // encoded size is all that needs decoding.
    if (payload.size() > BrowserContentView::maximumIconBytes * 3) {
        return std::nullopt;
    }
    if (header.find("base64") != std::string::npos) {
        gsize length = 0;
        guchar* decoded = g_base64_decode(payload.c_str(), &length);
        std::vector<uint8_t> bytes(decoded, decoded + length);
        g_free(decoded);
        return bytes;
    }
    char* unescaped = g_uri_unescape_string(payload.c_str(), nullptr);
    if (!unescaped) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(unescaped, unescaped + std::strlen(unescaped));
    g_free(unescaped);
    return bytes;
}

bool sameOrigin(const URL& a, const URL& b) {
    auto port = [](const URL& url) {
        return url.port().value_or(lowercased(url.scheme()) == "https" ? 443 : 80);
    };
    return lowercased(a.scheme()) == lowercased(b.scheme()) && lowercased(a.host()) == lowercased(b.host()) &&
           port(a) == port(b);
}

// One network icon fetch, read up to the cap (one byte more tells it is over).
struct IconFetch {
    std::weak_ptr<bool> alive;
    std::function<void(Glib::RefPtr<Gdk::Texture>)> done;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(BrowserContentView::maximumIconBytes + 1);
    GInputStream* stream = nullptr;

    void finish(const std::vector<uint8_t>& bytes) {
        // The outcome reaches the page on the main queue, as every other does.
        auto image = textureFromBytes(bytes);
        auto callback = std::move(done);
        auto weak = alive;
        DispatchQueue::main().async([weak, callback, image] {
            if (!weak.expired()) {
                callback(image);
            }
        });
    }
};

SoupSession* iconSession() {
    static SoupSession* session = [] {
        SoupSession* created = soup_session_new();
        soup_session_set_timeout(created, 60);
        return created;
    }();
    return session;
}

void fetchIcon(const URL& url, std::weak_ptr<bool> alive, std::function<void(Glib::RefPtr<Gdk::Texture>)> done) {
    SoupMessage* message = soup_message_new("GET", url.absoluteString().c_str());
    auto* fetch = new IconFetch{std::move(alive), std::move(done)};
    if (!message) {
        fetch->finish({});
        delete fetch;
        return;
    }
    soup_session_send_async(
        iconSession(), message, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* fetch = static_cast<IconFetch*>(data);
            fetch->stream = soup_session_send_finish(SOUP_SESSION(source), result, nullptr);
            if (!fetch->stream) {
                fetch->finish({});
                delete fetch;
                return;
            }
            g_input_stream_read_all_async(
                fetch->stream, fetch->buffer.data(), fetch->buffer.size(), G_PRIORITY_DEFAULT, nullptr,
                +[](GObject* stream, GAsyncResult* readResult, gpointer fetchData) {
                    auto* fetch = static_cast<IconFetch*>(fetchData);
                    gsize read = 0;
                    const bool ok = g_input_stream_read_all_finish(G_INPUT_STREAM(stream), readResult, &read, nullptr);
                    std::vector<uint8_t> bytes;
                    if (ok && read <= BrowserContentView::maximumIconBytes) {
                        bytes.assign(fetch->buffer.begin(), fetch->buffer.begin() + read);
                    }
                    fetch->finish(bytes);
                    g_object_unref(fetch->stream);
                    delete fetch;
                },
                fetch);
        },
        fetch);
    g_object_unref(message);
}

} // namespace

void BrowserContentView::setTabTitle(const std::string& title, const Glib::RefPtr<Gdk::Texture>& icon) {
    if (!get_root() || windowClosed_) {
        return;
    }
    currentFavicon_ = icon;
    auto controller = windowController_.lock();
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

void BrowserContentView::evaluateScript(const char* script, std::function<void(std::optional<std::string>)> done) {
    if (!webView_) {
        return;
    }
    struct Pending {
        std::weak_ptr<bool> alive;
        std::function<void(std::optional<std::string>)> done;
    };
    webkit_web_view_evaluate_javascript(
        webView_, script, -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            std::optional<std::string> text;
            if (value && jsc_value_is_string(value)) {
                char* string = jsc_value_to_string(value);
                text = string;
                g_free(string);
            }
            if (value) {
                g_object_unref(value);
            }
            if (!pending->alive.expired()) {
                pending->done(text);
            }
        },
        new Pending{alive_, std::move(done)});
}

// After each finished web page: its icon for the tab, the touch icon or icon for
// the port history, and the title for the port history.
void BrowserContentView::pageFinished() {
    discoverFavicon();
    auto controller = windowController_.lock();
    if (controller && controller->tabPageView().pendingFaviconSource) {
        discoverTouchIcon();
    }
    const auto endpoint = remoteEndpoint();
    if (endpoint && controller && controller->tabPageView().pendingTitleSource) {
        const auto source = *controller->tabPageView().pendingTitleSource;
        controller->tabPageView().pendingTitleSource.reset();
        const char* title = webView_ ? webkit_web_view_get_title(webView_) : nullptr;
        const std::string trimmed = trimmingWhitespaceAndNewlines(title ? title : "");
        if (!trimmed.empty() && controller->session) {
            controller->session->setHistoryTitle(*endpoint, trimmed, source);
        } else if (trimmed.empty()) {
            // WebKitGTK may tell the title only after the load has finished.
            pendingHistoryTitle_ = HistoryTitleTarget{*endpoint, source};
        }
    }
}

void BrowserContentView::webViewTitleChanged() {
    const char* title = webkit_web_view_get_title(webView_);
    if (!title || !*title) {
        return;
    }
    currentPageTitle_ = title;
    setTabTitle(currentPageTitle_, currentFavicon_);
    const std::string trimmed = trimmingWhitespaceAndNewlines(title);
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
        if (auto url = result ? URL::parse(*result) : std::nullopt) {
            loadFavicon(*url, true, std::nullopt);
        }
    });
}

void BrowserContentView::discoverTouchIcon() {
    auto controller = windowController_.lock();
    if (!controller || !controller->tabPageView().pendingFaviconSource) {
        return;
    }
    const auto source = *controller->tabPageView().pendingFaviconSource;
    controller->tabPageView().pendingFaviconSource.reset();
    const auto endpoint = remoteEndpoint();
    if (!endpoint) {
        return;
    }
    const HistoryIconTarget target{*endpoint, source};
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
    auto deliver = [this, applyToTab, history](Glib::RefPtr<Gdk::Texture> image) {
        iconLoaded(image, applyToTab, history);
    };
    if (url.scheme() == "data") {
        auto bytes = dataURLBytes(url.absoluteString());
        auto image = bytes ? textureFromBytes(*bytes) : Glib::RefPtr<Gdk::Texture>();
        std::weak_ptr<bool> alive = alive_;
        DispatchQueue::main().async([alive, deliver, image] {
            if (!alive.expired()) {
                deliver(image);
            }
        });
        return;
    }
    // Icons come only from the page's own forwarded origin, over http or https.
    const std::string scheme = lowercased(url.scheme());
    std::optional<URL> page;
    if (webView_ && webkit_web_view_get_uri(webView_)) {
        page = URL::parse(webkit_web_view_get_uri(webView_));
    }
    if ((scheme != "http" && scheme != "https") || !page || !sameOrigin(url, *page)) {
        std::weak_ptr<bool> alive = alive_;
        DispatchQueue::main().async([alive, deliver] {
            if (!alive.expired()) {
                deliver({});
            }
        });
        return;
    }
    fetchIcon(url, alive_, deliver);
}

void BrowserContentView::iconLoaded(const Glib::RefPtr<Gdk::Texture>& image, bool applyToTab,
                                    std::optional<HistoryIconTarget> history) {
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
    auto controller = windowController_.lock();
    if (!controller || !controller->session) {
        return;
    }
    if (auto data = pngData(image)) {
        controller->session->setHistoryFavicon(target.endpoint, std::move(*data), target.source);
    }
}

void BrowserContentView::applyFavicon(const Glib::RefPtr<Gdk::Texture>& image) {
    currentFavicon_ = image;
    setTabTitle(currentPageTitle_, image);
    if (image && pendingHistoryFavicon_) {
        const HistoryIconTarget target = *pendingHistoryFavicon_;
        pendingHistoryFavicon_.reset();
        recordHistoryIcon(image, target);
    }
}

// ---- The framework view's reports

void BrowserContentView::kestroframeViewDidUpdatePageTitle(KestroframeView&, const std::optional<std::string>& title) {
    const std::string trimmed = trimmingWhitespaceAndNewlines(title.value_or(""));
    if (trimmed.empty()) {
        return;
    }
    currentPageTitle_ = trimmed;
    setTabTitle(currentPageTitle_, currentFavicon_);
}

void BrowserContentView::kestroframeViewDidUpdateFavicon(KestroframeView&, const std::optional<KestroframeImage>& icon) {
    applyFavicon(icon ? textureFromBytes(icon->data) : Glib::RefPtr<Gdk::Texture>());
}

void BrowserContentView::kestroframeViewDidUpdateStartPageMetadata(KestroframeView&,
                                                                   const KestroframeStartPageMetadata& metadata) {
    const auto endpoint = remoteEndpoint();
    auto current = session();
    if (!endpoint || !current) {
        return;
    }
    if (metadata.title) {
        current->setHistoryTitle(*endpoint, metadata.title, BrowserSession::TitleSource::startPage);
    }
    if (metadata.icon) {
        if (auto data = pngData(textureFromBytes(metadata.icon->data))) {
            current->setHistoryFavicon(*endpoint, std::move(*data), BrowserSession::FaviconSource::startPage);
        }
    }
}

void BrowserContentView::kestroframeViewDidRequestOpenWindow(KestroframeView&, const std::string& urlString,
                                                             const std::optional<std::string>& displayString,
                                                             const std::optional<std::pair<double, double>>& preferredSize) {
    auto controller = windowController_.lock();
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
        contentSize = std::make_pair(static_cast<int>(preferredSize->first), static_cast<int>(preferredSize->second));
    }
    if (auto opened = controller->openNewWindow(false, false, contentSize)) {
        opened->tabPageView().navigate(*target, std::nullopt, displayString);
    }
}

} // namespace wendar
