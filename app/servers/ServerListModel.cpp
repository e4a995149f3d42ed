/*
 * Keeps the list of saved servers, writes it to store_ after each change, and keeps the keyring in
 * step through ServerPasswordAccess. updateServer merges a record by id or target and hands the
 * password to applyPassword, which spawns keyring writes that finishKeyringWrite awaits.
 * pendingKeyringWrites_ counts writes spawned and not yet answered while the list lives, and
 * transientPasswords_ holds typed passwords that are not in the keyring.
 */
#include "app/servers/ServerListModel.h"

#include "app/servers/ServerPasswordStore.h"
#include "kestroframe/KestroframeCacheManager.h"

#include <algorithm>

namespace wendar {

ServerListModel::ServerListModel(UserDefaults& defaults, ServerPasswordAccess& passwords)
    : store_(defaults), passwords_(passwords) {}

void ServerListModel::loadServers() { servers_ = store_.loadServers(); }

void ServerListModel::saveServers() { store_.saveServers(servers_); }

// Example: a new record whose id is unknown but whose target matches server X takes X's id and
// replaces X, so one target never has two entries and X's keyring item stays reachable.
SavedServer ServerListModel::updateServer(SavedServer server, std::optional<std::string> password) {
    std::optional<SavedServer> replaced;
    auto sameID = std::find_if(servers_.begin(), servers_.end(), [&](const SavedServer& s) { return s.id == server.id; });
    if (sameID != servers_.end()) {
        replaced = *sameID;
        *sameID = server;
    } else {
        auto sameTarget =
            std::find_if(servers_.begin(), servers_.end(), [&](const SavedServer& s) { return s.hasSameTarget(server); });
        if (sameTarget != servers_.end()) {
            server.id = sameTarget->id;
            replaced = *sameTarget;
            *sameTarget = server;
        } else {
            servers_.push_back(server);
        }
    }
    // replaced is passed so applyPassword can tell whether the keyring account changed.
    applyPassword(server, password, replaced);
    saveServers();
    return server;
}

namespace {

// The second write goes only once the first has succeeded.
Task<void> oneAfterTheOther(Task<void> first, Task<void> then) {
    co_await std::move(first);
    co_await std::move(then);
}

} // namespace

void ServerListModel::applyPassword(const SavedServer& server, const std::optional<std::string>& password,
                                    const std::optional<SavedServer>& replaced) {
    // The item is found by its account: an edit of the user or host name leaves
    // it under the old one, where nothing would read or delete it again.
    std::optional<SavedServer> formerAccount;
    // Example: editing the host from "a" to "b" changes the account, so the item stored under the
    // "a" record must be moved or deleted.
    if (replaced && ServerPasswordStore::account(*replaced) != ServerPasswordStore::account(server)) {
        formerAccount = replaced;
    }
    const auto& authentication = server.authentication;
    if (authentication.method == SavedServer::AuthenticationMethod::password && authentication.remembersPassword) {
        if (!password) {
            // The stored password stays as it is, under the account it is now read by.
            if (formerAccount) {
                // Counted before the spawn, so the count covers the write from its start.
                pendingKeyringWrites_++;
                spawn(finishKeyringWrite(passwords_.movePassword(*formerAccount, server), lifetime_.watch(), this,
                                         std::nullopt, true));
            }
            return;
        }
        Task<void> save = passwords_.savePassword(*password, server);
        if (formerAccount) {
            // The old copy goes only once the new one is stored.
            save = oneAfterTheOther(std::move(save), passwords_.deletePassword(*formerAccount));
        }
        pendingKeyringWrites_++;
        // server.id is passed so a successful write drops the in-memory copy of the typed
        // password.
        spawn(finishKeyringWrite(std::move(save), lifetime_.watch(), this, server.id, true));
        return;
    }
    // A password not remembered lives only in memory under the server's id; any other method drops
    // that copy.
    if (authentication.method == SavedServer::AuthenticationMethod::password && password) {
        transientPasswords_[server.id] = *password;
    } else {
        transientPasswords_.erase(server.id);
    }
    // Both non-remembering cases delete any keyring item under the current account, and then under
    // the former one.
    Task<void> forget = passwords_.deletePassword(server);
    if (formerAccount) {
        forget = oneAfterTheOther(std::move(forget), passwords_.deletePassword(*formerAccount));
    }
    pendingKeyringWrites_++;
    spawn(finishKeyringWrite(std::move(forget), lifetime_.watch(), this, std::nullopt, true));
}

// The write's task was made (with its arguments) by the caller, so it goes on
// when the list has gone; only its answer is dropped then.
Task<void> ServerListModel::finishKeyringWrite(Task<void> write, dispatch::LifetimeToken::Watch watch,
                                               ServerListModel* list, std::optional<UUID> storedTransient,
                                               bool reportsFailure) {
    std::optional<std::string> failure;
    try {
        // A failing write is kept as its message, not rethrown, so the list's bookkeeping below
        // still runs.
        co_await std::move(write);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Checked after the await, since the list may have gone while the write ran; the count and
    // maps are then left untouched.
    if (!watch) {
        co_return;
    }
    list->pendingKeyringWrites_--;
    if (failure) {
        if (reportsFailure && list->onPasswordStoreError) {
            list->onPasswordStoreError(*failure);
        }
    } else if (storedTransient) {
        // Stored in the keyring: the typed copy in memory is no longer needed.
        list->transientPasswords_.erase(*storedTransient);
    }
}

std::optional<size_t> ServerListModel::reloadAndSelect(const UUID& id) {
    // Sorts in place, then returns the id's new row, or none when it is not in the list.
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
    // Taken before the erase, which invalidates the iterator.
    const auto index = static_cast<size_t>(found - servers_.begin());
    servers_.erase(found);
    saveServers();
    transientPasswords_.erase(removed.id);
    // The removal goes ahead whatever the keyring answers.
    pendingKeyringWrites_++;
    // reportsFailure is false, so a failing keyring delete is not reported.
    spawn(finishKeyringWrite(passwords_.deletePassword(removed), lifetime_.watch(), this, std::nullopt, false));
    KestroframeCacheManager::shared().removeAllBundles(removed.id.uuidString());
    if (onServerRemoved) {
        onServerRemoved(removed);
    }
    if (servers_.empty()) {
        return std::nullopt;
    }
    // Example: removing index 2 of three leaves two rows, and min(2, 1) selects the new last;
    // removing index 0 selects the server that moved up.
    return std::min(index, servers_.size() - 1);
}

std::string ServerListModel::rowName(const SavedServer& server) {
    // An empty display name still counts as present here, unlike in removalTitle, which falls back
    // to the host name.
    return server.displayName ? *server.displayName : server.connectionTarget();
}

std::string ServerListModel::rowDetail(const SavedServer& server) {
    return server.displayName ? server.connectionTarget() : std::string();
}

// keyFile, and any value outside the three cases, shows "Private Key".
std::string ServerListModel::rowAccessory(const SavedServer& server) {
    switch (server.authentication.method) {
    case SavedServer::AuthenticationMethod::automatic:
        return "~/.ssh/config";
    case SavedServer::AuthenticationMethod::password:
        return server.authentication.remembersPassword ? "Password (Keyring)" : "Password";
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
