/*
 * Maps server ids to shared ServerWebsiteData stores, each created on its first forServer call,
 * with folders at root/id. removeServer drops the entry, then deletes the folders at once or
 * leaves that to the store's last holder.
 */
#include "app/content/ServerWebsiteDataStores.h"

#include "app/content/ServerWebsiteData.h"

#include <glib.h>

namespace wendar {

ServerWebsiteDataStores::ServerWebsiteDataStores(std::string dataRoot, std::string cacheRoot)
    : dataRoot_(std::move(dataRoot)), cacheRoot_(std::move(cacheRoot)) {}

std::unique_ptr<ServerWebsiteDataStores> ServerWebsiteDataStores::inUserFolders() {
    return std::make_unique<ServerWebsiteDataStores>(std::string(g_get_user_data_dir()) + "/wendar/websites",
                                                     std::string(g_get_user_cache_dir()) + "/wendar/websites");
}

ServerWebsiteDataStores::~ServerWebsiteDataStores() = default;

std::shared_ptr<ServerWebsiteData> ServerWebsiteDataStores::forServer(const std::string& serverID) {
    // operator[] inserts an empty pointer for a new id, which is filled next; a known id returns
    // the same store.
    auto& store = stores_[serverID];
    if (!store) {
        store = std::make_shared<ServerWebsiteData>(dataRoot_ + "/" + serverID, cacheRoot_ + "/" + serverID);
    }
    return store;
}

void ServerWebsiteDataStores::removeServer(const std::string& serverID) {
    // Server ids name folders under the roots: nothing that could name another.
    if (serverID.empty() || serverID == "." || serverID == ".." || serverID.find('/') != std::string::npos) {
        return;
    }
    if (auto found = stores_.find(serverID); found != stores_.end()) {
        std::shared_ptr<ServerWebsiteData> store = std::move(found->second);
        stores_.erase(found);
        // A count above 1 means a tab holds the store besides this local copy, so the folders are
        // removed when its last holder lets go.
        if (store.use_count() > 1) {
            store->removeFoldersWhenReleased();
            return;
        }
        store.reset(); // its network session lets go of the folders first
    }
    // Reached also for an id with no store in the map, so folders left on disk are still removed.
    ServerWebsiteData::removeFolders(dataRoot_ + "/" + serverID, cacheRoot_ + "/" + serverID);
}

} // namespace wendar
