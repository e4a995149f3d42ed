#pragma once

#include "app/session/SavedServer.h"
#include "app/servers/SavedServerStore.h"
#include "app/servers/ServerPasswordAccess.h"
#include "platform/dispatch/LifetimeToken.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wendar {

// The working copy of the saved-server list behind the "Select Server" window:
// the servers in display order, the passwords typed for servers that do not
// remember theirs, and every change the list makes (store a sheet's result,
// apply a password choice to the keyring, remove a server). No widgets: the
// list view reloads its rows from here.
//
// Main queue only. transientPasswords live in memory only, never on disk.
class ServerListModel {
public:
    ServerListModel(UserDefaults& defaults, ServerPasswordAccess& passwords);

    std::vector<SavedServer>& servers() { return servers_; }
    const std::vector<SavedServer>& servers() const { return servers_; }
    std::unordered_map<UUID, std::string>& transientPasswords() { return transientPasswords_; }

    // Told each server that removeServer took out of the list.
    std::function<void(const SavedServer& server)> onServerRemoved;
    // Told the user-readable text of a keyring failure ("Unable to Store Password").
    std::function<void(const std::string& description)> onPasswordStoreError;

    void loadServers();
    void saveServers();

    // Replaces the entry with the same id, or else the first with the same
    // target (which keeps its id), or appends; then applies the password choice
    // and saves. Not re-sorted (reloadAndSelect does that). Returns the server
    // as stored.
    SavedServer updateServer(SavedServer server, std::optional<std::string> password);
    // The keyring write runs as its own task; a failure reaches
    // onPasswordStoreError while the list is still there. `replaced` is the
    // entry as it was before an update: when the keyring item's account (user
    // name, else host name) changed with it, the item under the old account is
    // moved (a remembered password that was not typed anew) or deleted once the
    // new choice is stored, so that no password is left where no lookup finds it.
    void applyPassword(const SavedServer& server, const std::optional<std::string>& password,
                       const std::optional<SavedServer>& replaced = std::nullopt);
    // Keyring writes started here that have not been answered yet.
    int pendingKeyringWrites() const { return pendingKeyringWrites_; }
    // Sorts; the row of the server with this id, when there is one.
    std::optional<size_t> reloadAndSelect(const UUID& id);
    // Removes the server with its in-memory password, keyring item and the
    // content framework's cached bundles. The row to select afterwards, none when
    // the list is empty or nothing was removed.
    std::optional<size_t> removeServer(const SavedServer& server);

    // --- Texts of the rows and the confirmation
    static std::string rowName(const SavedServer& server);
    static std::string rowDetail(const SavedServer& server);
    static std::string rowAccessory(const SavedServer& server);
    static std::string removalTitle(const SavedServer& server);
    static constexpr const char* removalDetail =
        "Deleting this server will remove its local history and caches. This cannot be undone.";
    static constexpr const char* emptyStateText = "Click Add to configure your first server.";

private:
    // Awaits one keyring write made before the list may have gone.
    static Task<void> finishKeyringWrite(Task<void> write, dispatch::LifetimeToken::Watch watch, ServerListModel* list,
                                         std::optional<UUID> storedTransient, bool reportsFailure);

    SavedServerStore store_;
    ServerPasswordAccess& passwords_;
    std::vector<SavedServer> servers_;
    std::unordered_map<UUID, std::string> transientPasswords_;
    int pendingKeyringWrites_ = 0;
    dispatch::LifetimeToken lifetime_;
};

} // namespace wendar
