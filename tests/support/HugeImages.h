#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wendar::test {

// Images whose few bytes declare a huge picture, as a careless or hostile page
// serves them for its icon: decoded at their full size, each takes hundreds of
// megabytes to gigabytes.
struct HugeImage {
    std::string name;     // for the test's trace
    std::string fileName; // with the extension a server would serve
    std::string mimeType; // for a data: URL
    std::vector<std::uint8_t> bytes;
};

// A PNG, a JPEG, a GIF, an ICO holding a PNG, an SVG with a huge width and
// view box and a BMP in run lengths; every one fits in a page's icon size cap.
// (gdk-pixbuf 2.42 refuses the ICO itself: it reads no PNG inside an icon, and
// an icon's bitmap may be no larger than 256 x 256.)
std::vector<HugeImage> hugeImages();

// A grey PNG of this size, made by hand (1 bit per pixel, deflated).
std::vector<std::uint8_t> greyPNG(std::uint32_t width, std::uint32_t height);

// This process's peak resident memory in MiB, and its reset to the current
// resident memory (so that a following peak belongs to what follows).
long peakResidentMiB();
void resetPeakResident();

} // namespace wendar::test
