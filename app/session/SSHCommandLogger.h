#pragma once

#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/Date.h"
#include "platform/values/UUID.h"

#include <optional>
#include <string>
#include <vector>

namespace wendar {

template <typename T> class NeverDestroyed;

// One SSH command with its result, for the debugging view.
struct SSHCommandEntry {
    UUID id = UUID::random();
    Date timestamp;
    std::string host;
    std::string command;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::optional<double> duration; // seconds
    bool operator==(const SSHCommandEntry&) const = default;
};

// The process-wide, in-memory list of SSH commands that the debugging view reads
// and clears. Never stored.
//
// Main queue: entriesSnapshot and clear. The list itself changes only inside a
// synchronous block on entriesQueue.
class SSHCommandLogger {
public:
    static constexpr const char* entriesUpdatedNotification = "SSHCommandLoggerEntriesUpdated";

    static SSHCommandLogger& shared();

    std::vector<SSHCommandEntry> entriesSnapshot() const;
    // Empties the list, then posts entriesUpdatedNotification on the main queue
    // after this call has returned.
    void clear();

private:
    friend class NeverDestroyed<SSHCommandLogger>;
    SSHCommandLogger();

    std::vector<SSHCommandEntry> entries_;
    DispatchQueue entriesQueue_;
};

} // namespace wendar
