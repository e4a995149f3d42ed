// The icons a page names, loaded as a tab loads them: from a real HTTP server on
// loopback or from data: URLs, only from the page's own origin and never over
// the size cap; icons that declare a huge picture cost no more memory than a
// small one; a loader that goes first hears nothing more.

#include "app/content/FaviconLoader.h"
#include "tests/support/HugeImages.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WriteFile.h"
#include "tests/window/GtkTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// A PNG of the given size, made by GDK as a page's icon would be.
std::vector<uint8_t> pngOfSize(int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4, 0xC0);
    auto bytes = Glib::Bytes::create(pixels.data(), pixels.size());
    auto texture = Glib::wrap(gdk_memory_texture_new(width, height, GDK_MEMORY_R8G8B8A8, bytes->gobj(), width * 4));
    return FaviconLoader::pngData(texture).value();
}

// An icon file of the given size, as a server's /favicon.ico is.
std::vector<uint8_t> icoOfSize(int size) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(pixbuf, 0x3050c0ff);
    gchar* buffer = nullptr;
    gsize length = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "ico", nullptr, nullptr));
    std::vector<uint8_t> bytes(buffer, buffer + length);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

std::string base64(const std::vector<uint8_t>& bytes) {
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string result(text);
    g_free(text);
    return result;
}

class FaviconLoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initGtk(); }

    FaviconLoaderTest() {
        writeFile(site.path() + "/icon.png", pngOfSize(16, 16));
        writeFile(site.path() + "/touch.png", pngOfSize(180, 180));
        std::ofstream(site.path() + "/not-an-image.png") << "<html>no icon here</html>";
        // A real image followed by padding: over the cap as a whole.
        auto large = pngOfSize(16, 16);
        large.resize(FaviconLoader::maximumIconBytes + 1, 0);
        writeFile(site.path() + "/large.png", large);
    }

    URL at(const std::string& name) const { return *URL::parse(server.url(name)); }

    // Loads through a fresh loader and waits for its single answer.
    std::optional<Glib::RefPtr<Gdk::Texture>> load(const URL& icon, const std::optional<URL>& page) {
        FaviconLoader loader;
        std::optional<Glib::RefPtr<Gdk::Texture>> answer;
        int calls = 0;
        loader.load(icon, page, [&](Glib::RefPtr<Gdk::Texture> image) {
            ++calls;
            answer = image;
        });
        EXPECT_EQ(calls, 0) << "the answer comes later, on the main queue";
        EXPECT_TRUE(waitFor([&] { return calls > 0; }, 30s));
        idleFor(20ms); // and only once
        EXPECT_EQ(calls, 1);
        return answer;
    }

    TemporaryDirectory site{"wendar-favicons-"};
    LoopbackHttpServer server{site.path()};
};

TEST_F(FaviconLoaderTest, LoadsTheIconsAPageNamesAndNothingElse) {
    const URL page = at("index.html");
    const std::string dataPNG = "data:image/png;base64," + base64(pngOfSize(32, 32));
    // The same icon served at another origin, and over a scheme other than http
    // (libsoup fetches ftp:// as HTTP): only the loader's refusal keeps it out.
    LoopbackHttpServer otherOrigin{site.path()};
    const auto elsewhere = *URL::parse(otherOrigin.url("icon.png"));
    const std::string ftpOrigin = "ftp://127.0.0.1:" + std::to_string(server.port());
    const auto ftpIcon = *URL::parse(ftpOrigin + "/icon.png");
    const auto ftpPage = *URL::parse(ftpOrigin + "/index.html");
    struct Case {
        const char* name;
        URL icon;
        std::optional<URL> page;
        int expectedWidth; // 0: no icon
    };
    const std::vector<Case> cases = {
        {"same origin", at("icon.png"), page, 16},
        {"touch icon", at("touch.png"), page, 180},
        {"data URL", *URL::parse(dataPNG), std::nullopt, 32},
        {"missing file (404)", at("missing.png"), page, 0},
        {"not an image", at("not-an-image.png"), page, 0},
        {"over the size cap", at("large.png"), page, 0},
        {"another origin", elsewhere, page, 0},
        {"no page to compare with", at("icon.png"), std::nullopt, 0},
        {"not http", ftpIcon, ftpPage, 0},
        {"data URL without a comma", *URL::parse("data:image/png;base64"), std::nullopt, 0},
        {"data URL that is no image", *URL::parse("data:text/plain,hello"), std::nullopt, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto answer = load(row.icon, row.page);
        ASSERT_TRUE(answer.has_value());
        if (row.expectedWidth == 0) {
            EXPECT_FALSE(*answer);
        } else {
            ASSERT_TRUE(*answer);
            EXPECT_EQ((*answer)->get_width(), row.expectedWidth);
        }
    }
}

// A few hundred KiB can declare a picture of gigabytes. Whether served or in a
// data: URL, such an icon is refused or decoded scaled down, and the process's
// peak memory stays within a bound far below what decoding it whole takes.
TEST_F(FaviconLoaderTest, IconsThatDeclareAHugePictureLeaveMemoryBounded) {
    constexpr long boundMiB = 64;
    const URL page = at("index.html");
    for (const HugeImage& image : hugeImages()) {
        writeFile(site.path() + "/" + image.fileName, image.bytes);
        const auto dataURL = URL::parse("data:" + image.mimeType + ";base64," + base64(image.bytes));
        ASSERT_TRUE(dataURL);
        for (const auto& [road, icon] : {std::pair{"served", at(image.fileName)}, std::pair{"data URL", *dataURL}}) {
            SCOPED_TRACE(image.name + ", " + road);
            resetPeakResident();
            const long before = peakResidentMiB();
            auto answer = load(icon, page);
            EXPECT_LT(peakResidentMiB() - before, boundMiB);
            ASSERT_TRUE(answer.has_value());
            if (*answer) {
                EXPECT_LE((*answer)->get_width(), IconDecoder::maximumPixelSize);
                EXPECT_LE((*answer)->get_height(), IconDecoder::maximumPixelSize);
            }
        }
    }
}

// An icon is decoded scaled down to what a tab or a tile shows; small ones keep their size.
TEST_F(FaviconLoaderTest, IconsAreDecodedNoLargerThanTheyAreShown) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int width, height; // 0: refused
    };
    const std::string wideSVG = "<svg xmlns='http://www.w3.org/2000/svg' width='4000' height='1000' "
                                "viewBox='0 0 4000 1000'><rect width='4000' height='1000' fill='blue'/></svg>";
    const std::vector<Case> cases = {
        {"small PNG", pngOfSize(16, 16), 16, 16},
        {"icon file", icoOfSize(32), 32, 32},
        {"PNG as large as a raster icon may be", greyPNG(2048, 1024), 256, 128},
        {"PNG over that", greyPNG(2049, 2048), 0, 0},
        {"wide SVG", std::vector<uint8_t>(wideSVG.begin(), wideSVG.end()), 256, 64},
        {"no image", {'<', 'p', '>'}, 0, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto answer = load(*URL::parse("data:image/png;base64," + base64(row.bytes)), std::nullopt);
        ASSERT_TRUE(answer.has_value());
        if (row.width == 0) {
            EXPECT_FALSE(*answer);
            continue;
        }
        ASSERT_TRUE(*answer);
        EXPECT_EQ((*answer)->get_width(), row.width);
        EXPECT_EQ((*answer)->get_height(), row.height);
    }
}

TEST_F(FaviconLoaderTest, ALoaderThatWentFirstHearsNothing) {
    int calls = 0;
    {
        FaviconLoader loader;
        loader.load(at("icon.png"), at("index.html"), [&](Glib::RefPtr<Gdk::Texture>) { ++calls; });
        loader.load(*URL::parse("data:image/png;base64," + base64(pngOfSize(8, 8))), std::nullopt,
                    [&](Glib::RefPtr<Gdk::Texture>) { ++calls; });
    }
    // The fetch itself still ends: a later load through a new loader shows the queue has moved on.
    ASSERT_TRUE(load(at("icon.png"), at("index.html")).value());
    idleFor(100ms);
    EXPECT_EQ(calls, 0);
}

} // namespace
