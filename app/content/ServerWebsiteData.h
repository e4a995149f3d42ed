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

private:
    ui::ObjectPtr<WebKitNetworkSession> networkSession_;
    std::weak_ptr<WarmWebProcess> warmWebProcess_;
};

} // namespace wendar
