#pragma once

#include "app/servers/ServerPasswordAccess.h"

namespace wendar {

// The passwords of saved servers in the user's keyring: one item per server,
// service "dev.zorvane.savedserver.<id>", account the user name (else the host
// name), label "Wendar Server Password".
class KeyringServerPasswords : public ServerPasswordAccess {
public:
    static std::string service(const SavedServer& server);
    static std::string account(const SavedServer& server);

    std::optional<std::string> password(const SavedServer& server) override;
    void savePassword(const std::string& password, const SavedServer& server) override;
    void deletePassword(const SavedServer& server) override;
};

} // namespace wendar
