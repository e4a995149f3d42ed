#include "app/servers/KeyringServerPasswords.h"

#include "platform/keychain/SecretServiceKeyring.h"

namespace wendar {

std::string KeyringServerPasswords::service(const SavedServer& server) {
    return "dev.zorvane.savedserver." + server.id.uuidString();
}

std::string KeyringServerPasswords::account(const SavedServer& server) {
    return server.username ? *server.username : server.hostname;
}

std::optional<std::string> KeyringServerPasswords::password(const SavedServer& server) {
    return SecretServiceKeyring::password(service(server), account(server));
}

void KeyringServerPasswords::savePassword(const std::string& password, const SavedServer& server) {
    SecretServiceKeyring::savePassword(password, service(server), account(server), "Wendar Server Password");
}

void KeyringServerPasswords::deletePassword(const SavedServer& server) {
    SecretServiceKeyring::deletePassword(service(server), account(server));
}

} // namespace wendar
