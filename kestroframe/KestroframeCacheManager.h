#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wendar {

// The content framework's cache of bundles per server endpoint. The session
// tells it which endpoints it forgot so that their cached content goes too.
//
// Main queue only. removeBundles is virtual so that a test can watch the calls
// through a stand-in installed with setShared.
class KestroframeCacheManager {
public:
    virtual ~KestroframeCacheManager();

    static KestroframeCacheManager& shared();
    // Replaces the shared instance (tests); none restores the framework's own.
    static void setShared(std::shared_ptr<KestroframeCacheManager> manager);

    virtual void removeBundles(const std::string& forHost, int32_t port, const std::string& serverID);
    // Removes every cached bundle of a saved server (when the user removes it).
    virtual void removeAllBundles(const std::string& forServerID);
};

} // namespace wendar
