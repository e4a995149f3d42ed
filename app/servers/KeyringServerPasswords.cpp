/*
 * Forwards each of the four password operations to the matching static function of
 * ServerPasswordStore, moving the by-value arguments into it and returning its task unchanged, so
 * the object keeps no state that a running task could need.
 */
#include "app/servers/KeyringServerPasswords.h"

#include "app/servers/ServerPasswordStore.h"

namespace wendar {

Task<std::optional<std::string>> KeyringServerPasswords::password(SavedServer server) {
    return ServerPasswordStore::password(std::move(server));
}

Task<void> KeyringServerPasswords::savePassword(std::string password, SavedServer server) {
    return ServerPasswordStore::savePassword(std::move(password), std::move(server));
}

Task<void> KeyringServerPasswords::deletePassword(SavedServer server) {
    return ServerPasswordStore::deletePassword(std::move(server));
}

Task<void> KeyringServerPasswords::movePassword(SavedServer from, SavedServer to) {
    return ServerPasswordStore::movePassword(std::move(from), std::move(to));
}

} // namespace wendar
