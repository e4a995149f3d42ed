#include "app/servers/ServerPasswordStore.h"

#include "platform/keychain/Keychain.h"

#include <glib.h>

namespace wendar {

namespace {

const char* const itemLabel = "Wendar Server Password";

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

[[noreturn]] void fail(const Keychain::Result& result) { throw ServerPasswordStoreError(result.status, result.message); }

} // namespace

ServerPasswordStore::Query ServerPasswordStore::baseQuery(const SavedServer& server, const std::string& account) {
    return Query{"dev.zorvane.savedserver." + server.id.uuidString(), account};
}

std::string ServerPasswordStore::account(const SavedServer& server) {
    return server.username ? *server.username : server.hostname;
}

std::optional<std::string> ServerPasswordStore::password(const SavedServer& server) {
    const Query query = baseQuery(server, account(server));
    Keychain::Result result = Keychain::copyMatching(query.service, query.account, true);
    if (result.status == Keychain::itemNotFound) {
        return std::nullopt;
    }
    if (result.status != Keychain::success) {
        fail(result);
    }
    if (!result.data) {
        return std::nullopt;
    }
    std::string text(result.data->begin(), result.data->end());
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::nullopt;
    }
    return text;
}

bool ServerPasswordStore::hasPassword(const Query& query) {
    Keychain::Result result = Keychain::copyMatching(query.service, query.account, false);
    if (result.status == Keychain::success) {
        return true;
    }
    if (result.status == Keychain::itemNotFound) {
        return false;
    }
    fail(result);
}

void ServerPasswordStore::savePassword(const std::string& password, const SavedServer& server) {
    const Query query = baseQuery(server, account(server));
    Keychain::Result result = hasPassword(query) ? Keychain::update(query.service, query.account, bytesOf(password))
                                                 : Keychain::add(query.service, query.account, itemLabel, bytesOf(password));
    if (result.status != Keychain::success) {
        fail(result);
    }
}

void ServerPasswordStore::deletePassword(const SavedServer& server) {
    const Query query = baseQuery(server, account(server));
    Keychain::Result result = Keychain::remove(query.service, query.account);
    if (result.status != Keychain::success && result.status != Keychain::itemNotFound) {
        fail(result);
    }
}

} // namespace wendar
