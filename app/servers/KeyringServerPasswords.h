#pragma once

#include "app/servers/ServerPasswordAccess.h"

namespace wendar {

// The selection window's passwords in the user's keyring (ServerPasswordStore).
// Holds nothing, so its tasks may outlive it.
class KeyringServerPasswords : public ServerPasswordAccess {
public:
    Task<std::optional<std::string>> password(SavedServer server) override;
    Task<void> savePassword(std::string password, SavedServer server) override;
    Task<void> deletePassword(SavedServer server) override;
    Task<void> movePassword(SavedServer from, SavedServer to) override;
};

} // namespace wendar
