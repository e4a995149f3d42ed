#include "app/startpage/IconDecoder.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/ui/SignalConnection.h"
#include "platform/values/NeverDestroyed.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace wendar {

namespace {

// The formats that pages and apps use for icons, each of whose decoders tells
// the declared size before it takes memory for the pixels.
constexpr std::array<const char*, 7> iconFormats = {"png", "jpeg", "gif", "ico", "bmp", "webp", "svg"};

bool isIconFormat(const std::string& name) {
    return std::find(iconFormats.begin(), iconFormats.end(), name) != iconFormats.end();
}

// What the decoder learnt about the image before decoding it.
struct DeclaredImage {
    bool sizeRead = false;
    bool refused = false;
};

// Bytes are fed in pieces so that a refusal stops the feeding early.
constexpr std::size_t feedPieceBytes = 64 * 1024;

DispatchQueue& decodingQueue() {
    static NeverDestroyed<DispatchQueue> queue("Icon decoding");
    return queue.get();
}

// The decoded icon as a plain reference, which any thread may hold.
ui::ObjectPtr<GdkTexture> decodedImage(const Bytes& bytes) {
    constexpr int maximumPixelSize = IconDecoder::maximumPixelSize;
    constexpr std::int64_t maximumDecodedPixels = IconDecoder::maximumDecodedPixels;
    if (bytes.empty() || bytes.size() > IconDecoder::maximumIconBytes) {
        return {};
    }
    auto loader = ui::ObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    DeclaredImage declared;
    // Runs inside the decoder, after the header and before the pixels.
    auto sizeRead = ui::SignalConnection::connect<void(GdkPixbufLoader*, int, int)>(
        loader.get(), "size-prepared", [&declared](GdkPixbufLoader* decoder, int width, int height) {
            declared.sizeRead = true;
            GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(decoder);
            std::unique_ptr<char, decltype(&g_free)> name(
                format ? gdk_pixbuf_format_get_name(format) : nullptr, &g_free);
            const bool scalable = format && gdk_pixbuf_format_is_scalable(format);
            const std::int64_t pixels = std::int64_t(width) * height;
            if (!name || !isIconFormat(name.get()) || width <= 0 || height <= 0 ||
                (!scalable && pixels > maximumDecodedPixels)) {
                declared.refused = true;
                // A size of nothing makes the decoders stop before taking the memory.
                gdk_pixbuf_loader_set_size(decoder, 0, 0);
                return;
            }
            const int longer = std::max(width, height);
            if (longer > maximumPixelSize) {
                const double scale = double(maximumPixelSize) / longer;
                gdk_pixbuf_loader_set_size(decoder, std::max(1, int(width * scale)),
                                           std::max(1, int(height * scale)));
            }
        });
    bool failed = false;
    for (std::size_t offset = 0; offset < bytes.size() && !declared.refused; offset += feedPieceBytes) {
        const std::size_t piece = std::min(feedPieceBytes, bytes.size() - offset);
        if (!gdk_pixbuf_loader_write(loader.get(), bytes.data() + offset, piece, nullptr)) {
            failed = true;
            break;
        }
    }
    // Closing is needed either way; its failure only matters for an image still wanted.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (failed || !closed || declared.refused || !declared.sizeRead) {
        return {};
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf || gdk_pixbuf_get_width(pixbuf) > maximumPixelSize ||
        gdk_pixbuf_get_height(pixbuf) > maximumPixelSize) {
        return {};
    }
    // Textures may be made on any thread; the pixbuf stays the loader's.
    return ui::ObjectPtr<GdkTexture>::adopt(gdk_texture_new_for_pixbuf(pixbuf));
}

} // namespace

Glib::RefPtr<Gdk::Texture> IconDecoder::decode(const Bytes& bytes) {
    GdkTexture* image = decodedImage(bytes).release();
    return image ? Glib::wrap(image) : Glib::RefPtr<Gdk::Texture>();
}

void IconDecoder::decodeLater(Bytes bytes, Completion done) {
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    decodingQueue().async([shared, done = std::move(done)]() mutable {
        // The image travels as a plain reference: its wrapper is made on the main thread.
        auto image = std::make_shared<ui::ObjectPtr<GdkTexture>>(decodedImage(*shared));
        DispatchQueue::main().async([image, done = std::move(done)] {
            GdkTexture* texture = image->release();
            done(texture ? Glib::wrap(texture) : Glib::RefPtr<Gdk::Texture>());
        });
    });
}

} // namespace wendar
