#include "app/servers/ServerListModel.h"

#include "kestroframe/KestroframeCacheManager.h"

#include <algorithm>

namespace wendar {

ServerListModel::ServerListModel(UserDefaults& defaults, ServerPasswordAccess& passwords)
    : store_(defaults), passwords_(passwords) {}

void ServerListModel::loadServers() { servers_ = store_.loadServers(); }

void ServerListModel::saveServers() { store_.saveServers(servers_); }

SavedServer ServerListModel::updateServer(SavedServer server, std::optional<std::string> password) {
    auto sameID = std::find_if(servers_.begin(), servers_.end(), [&](const SavedServer& s) { return s.id == server.id; });
    if (sameID != servers_.end()) {
        *sameID = server;
    } else {
        auto sameTarget =
            std::find_if(servers_.begin(), servers_.end(), [&](const SavedServer& s) { return s.hasSameTarget(server); });
        if (sameTarget != servers_.end()) {
            server.id = sameTarget->id;
            *sameTarget = server;
        } else {
            servers_.push_back(server);
        }
    }
    applyPassword(server, password);
    saveServers();
    return server;
}

void ServerListModel::applyPassword(const SavedServer& server, const std::optional<std::string>& password) {
    const auto& authentication = server.authentication;
    if (authentication.method == SavedServer::AuthenticationMethod::password && authentication.remembersPassword) {
        if (!password) {
            return; // the stored password stays as it is
        }
        try {
            passwords_.savePassword(*password, server);
            transientPasswords_.erase(server.id);
        } catch (const std::exception& error) {
            reportPasswordStoreError(error);
        }
        return;
    }
    if (authentication.method == SavedServer::AuthenticationMethod::password && password) {
        transientPasswords_[server.id] = *password;
    } else {
        transientPasswords_.erase(server.id);
    }
    try {
        passwords_.deletePassword(server);
    } catch (const std::exception& error) {
        reportPasswordStoreError(error);
    }
}

void ServerListModel::reportPasswordStoreError(const std::exception& error) {
    if (onPasswordStoreError) {
        onPasswordStoreError(error.what());
    }
}

std::optional<size_t> ServerListModel::reloadAndSelect(const UUID& id) {
    SavedServerStore::sortServers(servers_);
    for (size_t row = 0; row < servers_.size(); ++row) {
        if (servers_[row].id == id) {
            return row;
        }
    }
    return std::nullopt;
}

std::optional<size_t> ServerListModel::removeServer(const SavedServer& server) {
    auto found = std::find_if(servers_.begin(), servers_.end(), [&](const SavedServer& s) { return s.id == server.id; });
    if (found == servers_.end()) {
        return std::nullopt;
    }
    const SavedServer removed = *found;
    const auto index = static_cast<size_t>(found - servers_.begin());
    servers_.erase(found);
    saveServers();
    transientPasswords_.erase(removed.id);
    try {
        passwords_.deletePassword(removed);
    } catch (const std::exception&) {
        // The removal goes ahead whatever the keyring answers.
    }
    KestroframeCacheManager::shared().removeAllBundles(removed.id.uuidString());
    if (onServerRemoved) {
        onServerRemoved(removed);
    }
    if (servers_.empty()) {
        return std::nullopt;
    }
    return std::min(index, servers_.size() - 1);
}

std::string ServerListModel::rowName(const SavedServer& server) {
    return server.displayName ? *server.displayName : server.connectionTarget();
}

std::string ServerListModel::rowDetail(const SavedServer& server) {
    return server.displayName ? server.connectionTarget() : std::string();
}

std::string ServerListModel::rowAccessory(const SavedServer& server) {
    switch (server.authentication.method) {
    case SavedServer::AuthenticationMethod::automatic:
        return "~/.ssh/config";
    case SavedServer::AuthenticationMethod::password:
        return server.authentication.remembersPassword ? "Password (Keychain)" : "Password";
    case SavedServer::AuthenticationMethod::keyFile:
        break;
    }
    return "Private Key";
}

std::string ServerListModel::removalTitle(const SavedServer& server) {
    const std::string name =
        server.displayName && !server.displayName->empty() ? *server.displayName : server.hostname;
    return "Delete \"" + name + "\"?";
}

} // namespace wendar
