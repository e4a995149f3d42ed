/*
 * Keeps one process-wide cache manager in a function-local static shared pointer: shared() hands
 * it out and setShared() swaps it. Both removal calls do nothing.
 */
#include "kestroframe/KestroframeCacheManager.h"

namespace wendar {

namespace {
std::shared_ptr<KestroframeCacheManager>& sharedInstance() {
    static std::shared_ptr<KestroframeCacheManager> instance = std::make_shared<KestroframeCacheManager>();
    return instance;
}
} // namespace

KestroframeCacheManager::~KestroframeCacheManager() = default;

KestroframeCacheManager& KestroframeCacheManager::shared() { return *sharedInstance(); }

void KestroframeCacheManager::setShared(std::shared_ptr<KestroframeCacheManager> manager) {
    // A null manager installs a fresh default one, so shared() never dereferences null. The old
    // instance is released here.
    sharedInstance() = manager ? std::move(manager) : std::make_shared<KestroframeCacheManager>();
}

// No bundle cache exists yet, so there is nothing to remove.
void KestroframeCacheManager::removeBundles(const std::string&, int32_t, const std::string&) {}

void KestroframeCacheManager::removeAllBundles(const std::string&) {}

} // namespace wendar
