/*
 * Reads the saved-server array from the user defaults, turning each dictionary into a SavedServer.
 * It writes records back followed by the elements it could not read, and sorts them for display.
 * loadServers resets and refills the list of unreadable elements, and every later saveServers
 * appends that list. A save therefore keeps what the last load passed over. storedServers reads
 * without touching that list.
 */
#include "app/servers/SavedServerStore.h"

#include "platform/values/UnicodeText.h"

#include <algorithm>

namespace wendar {

namespace {

// Whether reading this dictionary changed something that a save would fix.
bool needsResave(const DefaultsValue::Dictionary& dictionary, const SavedServer& server) {
    // Called only for dictionaries that fromDictionary accepted. A missing "id" or "authMethod"
    // key means the record was filled with values that are not yet stored.
    if (!dictionary.contains("id") || !dictionary.contains("authMethod")) {
        return true;
    }
    const auto* host = dictionary.at("host").getIf<std::string>();
    // A "host" that is not text, or that differs from the parsed host name, shows that parsing
    // changed it.
    if (!host || *host != server.hostname) {
        return true;
    }
    // A user name with no stored key was derived while reading, so a save writes it out under its
    // own key.
    return !dictionary.contains("username") && server.username.has_value();
}

} // namespace

std::vector<SavedServer> SavedServerStore::storedServers() const {
    std::vector<SavedServer> servers;
    if (const auto stored = defaults_.array(savedServersKey)) {
        for (const DefaultsValue& element : *stored) {
            if (const auto* dictionary = element.getIf<DefaultsValue::Dictionary>()) {
                if (auto server = SavedServer::fromDictionary(*dictionary)) {
                    servers.push_back(std::move(*server));
                }
            }
        }
    }
    return servers;
}

std::vector<SavedServer> SavedServerStore::loadServers() {
    // Cleared first, so the elements kept by an earlier load are not appended a second time.
    unreadableElements_.clear();
    const auto stored = defaults_.array(savedServersKey);
    // No array leaves unreadableElements_ empty and writes nothing.
    if (!stored) {
        return {};
    }
    std::vector<SavedServer> servers;
    bool marked = false;
    for (const DefaultsValue& element : *stored) {
        const auto* dictionary = element.getIf<DefaultsValue::Dictionary>();
        if (!dictionary) {
            // Only non-dictionaries are kept. Dictionaries that fromDictionary rejects are
            // dropped, and so are removed from storage by the next save.
            unreadableElements_.push_back(element);
            continue;
        }
        auto server = SavedServer::fromDictionary(*dictionary);
        if (!server) {
            continue;
        }
        // Once one record is marked, needsResave is no longer called.
        marked = marked || needsResave(*dictionary, *server);
        servers.push_back(std::move(*server));
    }
    if (marked) {
        saveServers(servers);
    }
    sortServers(servers);
    return servers;
}

void SavedServerStore::saveServers(const std::vector<SavedServer>& servers) {
    DefaultsValue::Array array;
    array.reserve(servers.size() + unreadableElements_.size());
    for (const SavedServer& server : servers) {
        array.emplace_back(server.dictionaryRepresentation());
    }
    // Unreadable elements go after all records, so their places among the records are lost: stored
    // [A, 5, B] is written back as [A, B, 5].
    array.insert(array.end(), unreadableElements_.begin(), unreadableElements_.end());
    defaults_.set(std::move(array), savedServersKey);
}

void SavedServerStore::sortServers(std::vector<SavedServer>& servers) {
    struct Keyed {
        std::string primary;
        std::string secondary;
        SavedServer server;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(servers.size());
    for (SavedServer& server : servers) {
        const std::string target = server.connectionTarget();
        // Keys are built once per server, not once per comparison. Without a display name, the
        // primary key equals the secondary one.
        keyed.push_back({canonicallyComposed(lowercased(server.displayName.value_or(target))),
                         canonicallyComposed(lowercased(target)), std::move(server)});
    }
    // The sort is stable, so servers with equal keys keep their load order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.primary != b.primary) {
            return a.primary < b.primary;
        }
        return a.secondary < b.secondary;
    });
    servers.clear();
    for (Keyed& entry : keyed) {
        servers.push_back(std::move(entry.server));
    }
}

} // namespace wendar
