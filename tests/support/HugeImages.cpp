#include "tests/support/HugeImages.h"

#include "tests/support/ProcessStatus.h"

#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace wendar::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

void bigEndian32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(std::uint8_t(value >> shift));
    }
}

void littleEndian(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(std::uint8_t(value >> (8 * i)));
    }
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    bigEndian32(out, std::uint32_t(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    bigEndian32(out, std::uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
}

// A JPEG of 8 x 8 grey pixels whose frame header declares width x height: the
// decoder fills what the data lacks, so the whole declared picture is made.
Bytes greyJPEG(std::uint16_t width, std::uint16_t height) {
    // Baseline, one component, the standard luminance tables (quality 50), one
    // flat 8 x 8 block.
    Bytes out{0xFF, 0xD8};
    // Quantisation table 0: all ones is enough for a flat block.
    out.insert(out.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    out.insert(out.end(), 64, 0x01);
    // Frame header: precision 8, height, width, one component (id 1, 1x1, table 0).
    out.insert(out.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08});
    out.push_back(std::uint8_t(height >> 8));
    out.push_back(std::uint8_t(height));
    out.push_back(std::uint8_t(width >> 8));
    out.push_back(std::uint8_t(width));
    out.insert(out.end(), {0x01, 0x01, 0x11, 0x00});
    // Huffman tables: DC table 0 with one code (length 1) for category 0; AC
    // table 0 with one code (length 1) for end of block.
    out.insert(out.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
    out.insert(out.end(), 15, 0x00);
    out.push_back(0x00);
    out.insert(out.end(), {0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01});
    out.insert(out.end(), 15, 0x00);
    out.push_back(0x00);
    // Scan header, then blocks of "DC difference 0, end of block" (two 0 bits each).
    out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    out.insert(out.end(), 4096, 0x00);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// A GIF of width x height whose one frame is all of colour 0.
Bytes flatGIF(std::uint16_t width, std::uint16_t height) {
    Bytes out{'G', 'I', 'F', '8', '9', 'a'};
    littleEndian(out, width, 2);
    littleEndian(out, height, 2);
    out.insert(out.end(), {0x80, 0x00, 0x00}); // a global table of two colours
    out.insert(out.end(), {0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF});
    out.push_back(0x2C);
    littleEndian(out, 0, 2);
    littleEndian(out, 0, 2);
    littleEndian(out, width, 2);
    littleEndian(out, height, 2);
    out.push_back(0x00);
    out.push_back(0x02); // minimum code size
    // Codes of three bits that are all 0: colour 0, again and again.
    for (int block = 0; block < 3000; ++block) {
        out.push_back(255);
        out.insert(out.end(), 255, 0x00);
    }
    out.push_back(0x00);
    out.push_back(0x3B);
    return out;
}

// An icon file whose one entry is the PNG (the directory's 0 stands for 256).
Bytes iconHolding(const Bytes& png) {
    Bytes out{0, 0, 1, 0, 1, 0};
    out.insert(out.end(), {0, 0, 0, 0, 1, 0, 32, 0});
    littleEndian(out, std::uint32_t(png.size()), 4);
    littleEndian(out, 22, 4);
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

// A bitmap file of width x height in 8-bit run lengths whose data ends the
// picture at once: the decoder clears the whole declared picture before it
// reads the runs.
Bytes runLengthBitmap(std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t fileHeaderBytes = 14, infoHeaderBytes = 40, paletteBytes = 2 * 4;
    const Bytes pixels{0x00, 0x01}; // end of the picture
    constexpr std::uint32_t pixelOffset = fileHeaderBytes + infoHeaderBytes + paletteBytes;
    Bytes out{'B', 'M'};
    littleEndian(out, pixelOffset + std::uint32_t(pixels.size()), 4);
    littleEndian(out, 0, 4);
    littleEndian(out, pixelOffset, 4);
    littleEndian(out, infoHeaderBytes, 4);
    littleEndian(out, width, 4);
    littleEndian(out, height, 4);
    littleEndian(out, 1, 2); // planes
    littleEndian(out, 8, 2); // bits per pixel
    littleEndian(out, 1, 4); // 8-bit run lengths
    littleEndian(out, std::uint32_t(pixels.size()), 4);
    littleEndian(out, 0, 4); // resolution
    littleEndian(out, 0, 4);
    littleEndian(out, 2, 4); // colours used
    littleEndian(out, 0, 4);
    out.insert(out.end(), {0x80, 0x80, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0x00});
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

} // namespace

Bytes greyPNG(std::uint32_t width, std::uint32_t height) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    bigEndian32(header, width);
    bigEndian32(header, height);
    header.insert(header.end(), {1, 0, 0, 0, 0}); // 1-bit grey, no interlace
    pngChunk(out, "IHDR", header);
    const Bytes row((width + 7) / 8 + 1, 0); // filter byte, then the pixels
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    Bytes compressed;
    std::uint8_t buffer[1 << 16];
    for (std::uint32_t y = 0; y < height; ++y) {
        stream.next_in = const_cast<Bytef*>(row.data());
        stream.avail_in = uInt(row.size());
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            deflate(&stream, y + 1 == height ? Z_FINISH : Z_NO_FLUSH);
            compressed.insert(compressed.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    pngChunk(out, "IDAT", compressed);
    pngChunk(out, "IEND", {});
    return out;
}

std::vector<HugeImage> hugeImages() {
    const std::string svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='16000' height='16000' "
        "viewBox='0 0 16000 16000'><rect width='16000' height='16000' fill='#c03030'/></svg>";
    const Bytes png = greyPNG(16000, 16000);
    return {
        {"PNG of 16000 x 16000", "huge.png", "image/png", png},
        {"JPEG of 16000 x 16000", "huge.jpg", "image/jpeg", greyJPEG(16000, 16000)},
        {"GIF of 16000 x 16000", "huge.gif", "image/gif", flatGIF(16000, 16000)},
        {"ICO holding a PNG of 16000 x 16000", "huge.ico", "image/x-icon", iconHolding(png)},
        {"SVG of 16000 x 16000 with such a view box", "huge.svg", "image/svg+xml",
         Bytes(svg.begin(), svg.end())},
        {"BMP of 16000 x 16000 in run lengths", "huge.bmp", "image/bmp", runLengthBitmap(16000, 16000)},
    };
}

long peakResidentMiB() {
    const long kilobytes = statusKilobytes(getpid(), "VmHWM");
    if (kilobytes < 0) {
        throw std::runtime_error("no VmHWM in /proc/self/status");
    }
    return kilobytes / 1024;
}

void resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) {
        throw std::runtime_error("cannot reset the peak resident memory");
    }
}

} // namespace wendar::test
