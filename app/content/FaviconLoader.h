#pragma once

#include "app/startpage/IconDecoder.h"
#include "platform/dispatch/LifetimeToken.h"
#include "platform/dispatch/Task.h"
#include "platform/values/URL.h"

#include <gdkmm/texture.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace wendar {

// Loads the icons that a page names for its tab and for the port history: a
// data: URL is decoded here; an http or https icon of the page's own origin is
// fetched over HTTPClient; anything else, an icon over the size cap or bytes
// that are no image give no icon. Images are decoded by IconDecoder, off the
// main thread and scaled down: what a tab gets is never larger than
// IconDecoder::maximumPixelSize, and an image that declares a huge size is refused.
//
// Main queue only. Every load ends in one call of its completion on the main
// queue, never while load() runs, and none after the loader has gone.
class FaviconLoader {
public:
    // Largest icon that is fetched or decoded.
    static constexpr std::size_t maximumIconBytes = IconDecoder::maximumIconBytes;
    using Completion = std::function<void(Glib::RefPtr<Gdk::Texture>)>;

    // pageURL is the page that named the icon; a network icon must share its origin.
    void load(const URL& iconURL, const std::optional<URL>& pageURL, Completion done);

    // The image in bytes that the page's content framework handed over, decoded
    // off the main thread as load() does; done runs later on the main queue.
    void decode(std::vector<uint8_t> bytes, Completion done);

    // The scaled image in at most maximumIconBytes; null for anything else.
    // Blocks while it decodes.
    static Glib::RefPtr<Gdk::Texture> textureFromBytes(const std::vector<uint8_t>& bytes);
    // The image as PNG, for the port history; none without an image.
    static std::optional<std::vector<uint8_t>> pngData(const Glib::RefPtr<Gdk::Texture>& image);

private:
    static Task<void> fetch(URL url, dispatch::LifetimeToken::Watch watch, Completion done);
    void deliverLater(Glib::RefPtr<Gdk::Texture> image, Completion done);
    static void decodeFetched(std::vector<uint8_t> bytes, dispatch::LifetimeToken::Watch watch,
                              Completion done);

    dispatch::LifetimeToken lifetime_;
};

} // namespace wendar
