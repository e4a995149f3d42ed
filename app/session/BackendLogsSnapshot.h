#pragma once

#include "platform/values/Date.h"

#include <cstddef>
#include <optional>
#include <string>

namespace wendar {

// What the session holds of one backend's log, as the logs page shows it.
// Equality covers all six fields. No hashing.
struct BackendLogsSnapshot {
    // The most log text kept per backend, in UTF-8 bytes (the newest part stays).
    static constexpr std::size_t maximumContentsBytes = 262144;

    std::string identifier;
    std::string contents;                    // the log text received so far
    bool isTruncated = false;                // earlier text was cut off, by the agent or by the bound
    std::optional<Date> lastUpdated;         // when the last log message about this backend arrived
    std::optional<std::string> errorMessage; // why the log could not be fetched
    bool isLoading = false;                  // requested and not arrived yet

    bool operator==(const BackendLogsSnapshot&) const = default;
};

} // namespace wendar
