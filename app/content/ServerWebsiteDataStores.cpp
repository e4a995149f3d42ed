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
    auto& store = stores_[serverID];
    if (!store) {
        store = std::make_shared<ServerWebsiteData>(dataRoot_ + "/" + serverID, cacheRoot_ + "/" + serverID);
    }
    return store;
}

void ServerWebsiteDataStores::removeServer(const std::string& serverID) { stores_.erase(serverID); }

} // namespace wendar
