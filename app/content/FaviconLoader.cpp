#include "app/content/FaviconLoader.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/HTTPClient.h"
#include "platform/values/UnicodeText.h"

#include <gdk/gdk.h>

#include <cstring>
#include <memory>

namespace wendar {

namespace {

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
    if (payload.size() > FaviconLoader::maximumIconBytes * 3) {
        return std::nullopt;
    }
    if (header.find("base64") != std::string::npos) {
        gsize length = 0;
        std::unique_ptr<guchar, decltype(&g_free)> decoded(g_base64_decode(payload.c_str(), &length),
                                                           &g_free);
        return std::vector<uint8_t>(decoded.get(), decoded.get() + length);
    }
    std::unique_ptr<char, decltype(&g_free)> unescaped(g_uri_unescape_string(payload.c_str(), nullptr),
                                                       &g_free);
    if (!unescaped) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(unescaped.get(), unescaped.get() + std::strlen(unescaped.get()));
}

bool sameOrigin(const URL& a, const URL& b) {
    auto port = [](const URL& url) {
        return url.port().value_or(lowercased(url.scheme()) == "https" ? 443 : 80);
    };
    return lowercased(a.scheme()) == lowercased(b.scheme()) && lowercased(a.host()) == lowercased(b.host()) &&
           port(a) == port(b);
}

} // namespace

Glib::RefPtr<Gdk::Texture> FaviconLoader::textureFromBytes(const std::vector<uint8_t>& bytes) {
    return IconDecoder::decode(bytes);
}

void FaviconLoader::decode(std::vector<uint8_t> bytes, Completion done) {
    IconDecoder::decodeLater(std::move(bytes), lifetime_.guard(std::move(done)));
}

void FaviconLoader::decodeFetched(std::vector<uint8_t> bytes, dispatch::LifetimeToken::Watch watch,
                                  Completion done) {
    IconDecoder::decodeLater(std::move(bytes),
                             [watch, done = std::move(done)](Glib::RefPtr<Gdk::Texture> image) {
                                 if (watch) {
                                     done(image);
                                 }
                             });
}

std::optional<std::vector<uint8_t>> FaviconLoader::pngData(const Glib::RefPtr<Gdk::Texture>& image) {
    if (!image) {
        return std::nullopt;
    }
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> png(gdk_texture_save_to_png_bytes(image->gobj()),
                                                          &g_bytes_unref);
    if (!png) {
        return std::nullopt;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const uint8_t*>(g_bytes_get_data(png.get(), &size));
    if (size == 0) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(bytes, bytes + size);
}

void FaviconLoader::load(const URL& iconURL, const std::optional<URL>& pageURL, Completion done) {
    if (iconURL.scheme() == "data") {
        auto bytes = dataURLBytes(iconURL.absoluteString());
        if (!bytes) {
            deliverLater({}, std::move(done));
            return;
        }
        decode(std::move(*bytes), std::move(done));
        return;
    }
    // Icons come only from the page's own forwarded origin, over http or https.
    const std::string scheme = lowercased(iconURL.scheme());
    if ((scheme != "http" && scheme != "https") || !pageURL || !sameOrigin(iconURL, *pageURL)) {
        deliverLater({}, std::move(done));
        return;
    }
    spawn(fetch(iconURL, lifetime_.watch(), std::move(done)));
}

// The outcome reaches the page on the main queue, as every other does.
void FaviconLoader::deliverLater(Glib::RefPtr<Gdk::Texture> image, Completion done) {
    DispatchQueue::main().async(lifetime_.guard([image, done = std::move(done)] { done(image); }));
}

Task<void> FaviconLoader::fetch(URL url, dispatch::LifetimeToken::Watch watch, Completion done) {
    std::vector<uint8_t> bytes;
    try {
        bytes = co_await HTTPClient::fetch(url, maximumIconBytes);
    } catch (const std::exception&) {
        // A failed transfer, an error status or an icon over the cap: no icon.
    }
    if (watch) {
        decodeFetched(std::move(bytes), watch, std::move(done));
    }
}

} // namespace wendar
