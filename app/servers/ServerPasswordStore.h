#pragma once

#include "app/session/SavedServer.h"
#include "app/servers/ServerPasswordStoreError.h"

#include "platform/dispatch/Task.h"

#include <optional>
#include <string>

namespace wendar {

// The remembered password of a saved server: one item in the user's keyring
// per server, under the service "dev.zorvane.savedserver.<id>" and the account
// (the user name when the server has one, else its host name), labelled
// "Wendar Server Password". No state of its own; every operation throws
// ServerPasswordStoreError when the keyring fails.
//
// Main queue only. Each operation is a task that waits on the keyring without
// blocking the main queue; operations reach the keyring one at a time, in the
// order they started, so a delete that follows a save is never overtaken by it.
class ServerPasswordStore {
public:
    // The keyring item's identity.
    struct Query {
        std::string service;
        std::string account;
        bool operator==(const Query&) const = default;
    };

    static Query baseQuery(const SavedServer& server, const std::string& account);
    // The account the operations use: username when present, else hostname.
    static std::string account(const SavedServer& server);

    // None when no item exists or its data is not UTF-8 text.
    static Task<std::optional<std::string>> password(SavedServer server);
    static Task<bool> hasPassword(Query query);
    // Updates the item's password, or creates the item when there is none.
    static Task<void> savePassword(std::string password, SavedServer server);
    // Deleting a password that is not stored succeeds.
    static Task<void> deletePassword(SavedServer server);
    // The item of `from` becomes the item of `to`: the same server after an edit
    // that changed the account. The password is written under the new account
    // before the old item goes, in one turn at the keyring, so a failure leaves
    // it where it was and no read comes between. Nothing stored under the old
    // account is no failure.
    static Task<void> movePassword(SavedServer from, SavedServer to);
};

} // namespace wendar
