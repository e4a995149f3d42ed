#pragma once

#include "app/servers/ServerPasswordAccess.h"

namespace wendar {

// The selection window's passwords in the user's keyring (ServerPasswordStore).
class KeyringServerPasswords : public ServerPasswordAccess {
public:
    std::optional<std::string> password(const SavedServer& server) override;
    void savePassword(const std::string& password, const SavedServer& server) override;
    void deletePassword(const SavedServer& server) override;
};

} // namespace wendar
