/*
 * Keeps decoded icon textures in a least-recently-used list keyed by the SHA-256 hex digest of
 * their bytes, with a map from each digest to its list position. cached answers at once from the
 * list; image answers later on the main queue, from the list or after a single decode per digest
 * that serves every caller waiting on it.
 */
#include "app/startpage/IconImageCache.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/ContentDigest.h"
#include "platform/values/NeverDestroyed.h"

namespace wendar {

IconImageCache& IconImageCache::shared() {
    static NeverDestroyed<IconImageCache> cache;
    return cache.get();
}

std::optional<Glib::RefPtr<Gdk::Texture>> IconImageCache::cached(const Bytes& bytes) {
    auto found = byDigest_.find(sha256Hex(bytes));
    if (found == byDigest_.end()) {
        return std::nullopt;
    }
    // Moving the hit to the front marks it most recently used; splice leaves the iterator stored
    // in byDigest_ valid.
    kept_.splice(kept_.begin(), kept_, found->second);
    return found->second->image;
}

void IconImageCache::image(const Bytes& bytes, IconDecoder::Completion done) {
    const std::string digest = sha256Hex(bytes);
    if (auto found = byDigest_.find(digest); found != byDigest_.end()) {
        kept_.splice(kept_.begin(), kept_, found->second);
        DispatchQueue::main().async([image = found->second->image, done = std::move(done)] { done(image); });
        return;
    }
    auto& waiting = waiting_[digest];
    waiting.push_back(std::move(done));
    // Only the first caller for a digest starts a decode; later callers wait for that decode's
    // completion.
    if (waiting.size() > 1) {
        return;
    }
    ++decodesStarted_;
    // The cache lives as long as the process, so the completion may refer to it.
    IconDecoder::decodeLater(bytes, [this, digest](Glib::RefPtr<Gdk::Texture> image) {
        keep(digest, image);
        auto waiters = std::move(waiting_[digest]);
        waiting_.erase(digest);
        for (auto& waiter : waiters) {
            waiter(image);
        }
    });
}

void IconImageCache::keep(const std::string& digest, Glib::RefPtr<Gdk::Texture> image) {
    if (auto found = byDigest_.find(digest); found != byDigest_.end()) {
        kept_.erase(found->second);
        byDigest_.erase(found);
    }
    kept_.push_front(Kept{digest, std::move(image)});
    byDigest_[digest] = kept_.begin();
    while (kept_.size() > capacity) {
        byDigest_.erase(kept_.back().digest);
        kept_.pop_back();
    }
}

} // namespace wendar
