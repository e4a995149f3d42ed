#pragma once

#include "app/session/SavedServer.h"
#include "platform/defaults/UserDefaults.h"

#include <vector>

namespace wendar {

// Reads and writes the list of saved servers under "SavedServers" in the user
// defaults, on behalf of the server list view, which keeps the working copy.
// Main queue only (the list view's operations); holds the defaults by reference.
//
// The stored value is an array with one dictionary per server. Elements that are
// not dictionaries (left by a damaged or foreign write) are skipped on reading
// and kept: they are written back after the records on every save, so that no
// write of this store shrinks the stored list by elements it could not read.
class SavedServerStore {
public:
    static constexpr const char* savedServersKey = "SavedServers";

    explicit SavedServerStore(UserDefaults& defaults) : defaults_(defaults) {}

    // loadServers: the stored servers in display order. Dictionaries without a
    // "host" text are dropped. When a record needed converting (no "id" or no
    // "authMethod" key, a "host" that was not exactly the host name, or a user
    // name taken from "host" where no "username" key was stored), the list is
    // saved again at once, in stored order, before sorting. No stored value, or a
    // value that is not an array, reads as an empty list and writes nothing.
    std::vector<SavedServer> loadServers();

    // The stored servers in stored order, read by the same rules as loadServers
    // (unreadable elements and dictionaries without "host" passed over), with
    // nothing written and nothing sorted: for readers that are not the list view.
    std::vector<SavedServer> storedServers() const;

    // saveServers: replaces the stored list with these servers in this order
    // (plus the unreadable elements of the last load, see above).
    void saveServers(const std::vector<SavedServer>& servers);

    // sortServers(): a stable sort by the lower-cased display name (or the
    // connection target when there is none), then by the lower-cased connection
    // target; texts compared by Unicode scalar values after canonical composition.
    static void sortServers(std::vector<SavedServer>& servers);

private:
    UserDefaults& defaults_;
    DefaultsValue::Array unreadableElements_;
};

} // namespace wendar
