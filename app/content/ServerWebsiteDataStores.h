#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace wendar {

class ServerWebsiteData;

// The website data of every saved server that a tab has shown, made on demand
// and dropped with its folders when the saved server is deleted. Tabs still open hold theirs
// until they close. A plain object that its owner (the application shell)
// passes to the content views.
//
// Main thread only.
class ServerWebsiteDataStores {
public:
    // A server's data lives in dataRoot/<server id>, its caches in cacheRoot/<server id>.
    ServerWebsiteDataStores(std::string dataRoot, std::string cacheRoot);
    // Under the user's data and cache folders, in "wendar/websites".
    static std::unique_ptr<ServerWebsiteDataStores> inUserFolders();
    ~ServerWebsiteDataStores();

    // The server's store, made now when there is none.
    std::shared_ptr<ServerWebsiteData> forServer(const std::string& serverID);
    // The saved server was deleted: its store goes, and its folders with it (at
    // once, or when the last tab that still shows the server lets go).
    void removeServer(const std::string& serverID);
    bool hasServer(const std::string& serverID) const { return stores_.count(serverID) > 0; }
    std::size_t count() const { return stores_.size(); }

private:
    std::string dataRoot_;
    std::string cacheRoot_;
    std::map<std::string, std::shared_ptr<ServerWebsiteData>> stores_;
};

} // namespace wendar
