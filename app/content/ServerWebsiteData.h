#pragma once

#include "platform/ui/ObjectPtr.h"

#include <memory>
#include <string>

typedef struct _WebKitNetworkSession WebKitNetworkSession;

namespace wendar {

class WarmWebProcess;

// The website data of one saved server: its network session (cookies, storage
// and caches in folders of its own) and the web process kept started for its
// tabs. Every forward is on localhost and cookies ignore ports, so two servers
// must never share one.
//
// Main thread only. Made by ServerWebsiteDataStores on the first tab of the
// server that needs it.
class ServerWebsiteData {
public:
    // Keeps the data in dataFolder (cookies in "cookies.sqlite") and the caches in
    // cacheFolder; both are made (0700) when missing.
    ServerWebsiteData(const std::string& dataFolder, const std::string& cacheFolder);
    ~ServerWebsiteData();
    ServerWebsiteData(const ServerWebsiteData&) = delete;
    ServerWebsiteData& operator=(const ServerWebsiteData&) = delete;

    WebKitNetworkSession* networkSession() const { return networkSession_.get(); }

    // The server's warm web process, started now when nobody holds it; it ends
    // when its last holder lets go.
    std::shared_ptr<WarmWebProcess> warmWebProcess();
    bool hasWarmWebProcess() const { return !warmWebProcess_.expired(); }

    // The saved server was deleted while a tab still shows it: the folders go
    // with the last holder.
    void removeFoldersWhenReleased() { removeFoldersWhenReleased_ = true; }
    // Removes a server's folders and everything in them; a folder that is not
    // there is no failure.
    static void removeFolders(const std::string& dataFolder, const std::string& cacheFolder);

private:
    std::string dataFolder_;
    std::string cacheFolder_;
    bool removeFoldersWhenReleased_ = false;
    ui::ObjectPtr<WebKitNetworkSession> networkSession_;
    std::weak_ptr<WarmWebProcess> warmWebProcess_;
};

} // namespace wendar
