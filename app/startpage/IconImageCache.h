#pragma once

#include "app/startpage/IconDecoder.h"

#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// The scaled images of the icons that the start page's tiles show, kept so that
// a page made afresh at every push does not decode them again. Images are kept
// by the digest of their bytes, the most recently used first; bytes that were
// refused are remembered as such. Main queue only.
class IconImageCache {
public:
    // The cache that every start page of the application shares.
    static IconImageCache& shared();

    // Images kept; a new one pushes out the least recently used.
    static constexpr std::size_t capacity = 64;

    // The image of these bytes when it was decoded before (null when they were
    // refused); none when it was not.
    std::optional<Glib::RefPtr<Gdk::Texture>> cached(const Bytes& bytes);
    // The image of these bytes, decoded off the main thread unless kept; done runs
    // later on the main queue. Bytes already being decoded are decoded once.
    void image(const Bytes& bytes, IconDecoder::Completion done);

    // How many decodes were started, for the tests that show a rebuild decodes nothing.
    std::size_t decodesStarted() const { return decodesStarted_; }

private:
    struct Kept {
        std::string digest;
        Glib::RefPtr<Gdk::Texture> image;
    };
    void keep(const std::string& digest, Glib::RefPtr<Gdk::Texture> image);

    std::list<Kept> kept_; // most recently used first
    std::map<std::string, std::list<Kept>::iterator> byDigest_;
    std::map<std::string, std::vector<IconDecoder::Completion>> waiting_;
    std::size_t decodesStarted_ = 0;
};

} // namespace wendar
