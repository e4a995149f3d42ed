/*
 * Holds one server's WebKit network session over its own data and cache folders, and hands out a
 * shared warm web process. The constructor creates the folders, then the session, then points the
 * session's cookies at an SQLite file in the data folder. When flagged, the destructor drops the
 * session before it deletes the folders.
 */
#include "app/content/ServerWebsiteData.h"

#include "app/content/WarmWebProcess.h"

#include <glib/gstdio.h>
#include <filesystem>
#include <webkit/webkit.h>

namespace wendar {

ServerWebsiteData::ServerWebsiteData(const std::string& dataFolder, const std::string& cacheFolder)
    : dataFolder_(dataFolder), cacheFolder_(cacheFolder) {
    g_mkdir_with_parents(dataFolder.c_str(), 0700);
    g_mkdir_with_parents(cacheFolder.c_str(), 0700);
    networkSession_ = ui::ObjectPtr<WebKitNetworkSession>::adopt(
        webkit_network_session_new(dataFolder.c_str(), cacheFolder.c_str()));
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(networkSession_.get()),
                                                 (dataFolder + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

ServerWebsiteData::~ServerWebsiteData() {
    if (removeFoldersWhenReleased_) {
        // The session is released first, so it lets go of its files before they are deleted.
        networkSession_.reset();
        removeFolders(dataFolder_, cacheFolder_);
    }
}

void ServerWebsiteData::removeFolders(const std::string& dataFolder, const std::string& cacheFolder) {
    for (const std::string& folder : {dataFolder, cacheFolder}) {
        // The error_code overload never throws: a missing folder or a failed delete is ignored.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

std::shared_ptr<WarmWebProcess> ServerWebsiteData::warmWebProcess() {
    // While any tab holds the process, the same one is returned; only after the last holder lets
    // go is a new one started.
    if (auto held = warmWebProcess_.lock()) {
        return held;
    }
    auto started = std::make_shared<WarmWebProcess>(networkSession_.get());
    warmWebProcess_ = started;
    return started;
}

} // namespace wendar
