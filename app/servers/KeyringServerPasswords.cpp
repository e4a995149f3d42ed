#include "app/servers/KeyringServerPasswords.h"

#include "app/servers/ServerPasswordStore.h"

namespace wendar {

std::optional<std::string> KeyringServerPasswords::password(const SavedServer& server) {
    return ServerPasswordStore::password(server);
}

void KeyringServerPasswords::savePassword(const std::string& password, const SavedServer& server) {
    ServerPasswordStore::savePassword(password, server);
}

void KeyringServerPasswords::deletePassword(const SavedServer& server) { ServerPasswordStore::deletePassword(server); }

} // namespace wendar
