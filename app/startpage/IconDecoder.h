#pragma once

#include "platform/values/Base64.h" // Bytes

#include <gdkmm/texture.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace wendar {

// Turns the icon bytes of pages, of the port history and of hosted apps into
// small images. An icon's bytes say little about its memory: a PNG of a few
// hundred KiB can declare 16000 x 16000 pixels, a gigabyte once decoded. So the
// image's declared size is read before anything is decoded; a vector image is
// drawn at the small size only, and a raster image that declares more than
// maximumDecodedPixels is refused before its pixels are decoded (most raster
// decoders take memory for the full size before they scale), whichever its
// format. Formats other than the common icon formats, and bytes whose size
// cannot be read before decoding, are refused as well. Every image that comes
// out is at most maximumPixelSize on its longer side.
class IconDecoder {
public:
    // The longest side of a decoded icon: the start page's tiles show 48 points,
    // twice that on a doubled display, the tab less.
    static constexpr int maximumPixelSize = 256;
    // The most pixels a raster icon may declare (16 MiB while it is decoded).
    static constexpr std::int64_t maximumDecodedPixels = std::int64_t(2048) * 2048;
    // The most bytes of an icon that are decoded at all.
    static constexpr std::size_t maximumIconBytes = std::size_t(1) << 20;

    using Completion = std::function<void(Glib::RefPtr<Gdk::Texture>)>;

    // The icon, scaled down; null for bytes that are no image or are refused.
    // Blocks while it decodes: call it off the main thread. Thread-safe.
    static Glib::RefPtr<Gdk::Texture> decode(const Bytes& bytes);

    // Decodes on the icon decoding queue; done runs later on the main queue
    // (also for empty or refused bytes, with null), in the order of the calls.
    // Main queue only.
    static void decodeLater(Bytes bytes, Completion done);
};

} // namespace wendar
