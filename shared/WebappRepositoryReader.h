#pragma once

#include "platform/dispatch/Task.h"
#include "shared/RepositoryWebappDefinition.h"
#include "shared/WebappRepositoryReaderError.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendar {

// Reads a repository's "webapps.db": the tables webapps and
// webapp_build_commands, columns found by name, every one of them required and
// never NULL. Only a regular file is read; it is opened read-only and never
// created, with the schema untrusted (a downloaded database must not run
// anything of its own), and both tables are read in one read transaction.
// A database in WAL mode is read as any reader sees it, with the commits still
// in its -wal; nothing is written or removed beside it (no journal, -wal or
// -shm). Every file of the read, the database and those beside it, must be a
// regular file: anything else (a FIFO) is refused without waiting, except a
// -shm that cannot be used, whose index is then rebuilt in memory.
//
// A database is outside input: the read is bounded. Both must be stored
// tables (a view computes what it likes). Past a time limit, a row count, a
// total of text bytes, sqlite's length limit for one value or its temporary
// storage it fails as a whole, well above any real catalogue; sqlite's page
// cache and sorts are kept small.
class WebappRepositoryReader {
public:
    static constexpr std::size_t maximumRows = 100'000;                // both tables together
    static constexpr std::size_t maximumTextBytes = 64u << 20;         // all values together
    static constexpr int maximumValueLength = 1 << 20;                 // one value, or one row
    static constexpr std::chrono::seconds readTimeLimit{10};
    static constexpr std::uint64_t maximumTemporaryBytes = 128u << 20; // sorts of both statements
    // The most memory sqlite may take in the processes service, where the
    // reader is its only user (the application's other sqlite users must not
    // share such a bound): a backstop for what the per-read bounds leave.
    static constexpr std::int64_t serviceHeapLimit = 256 << 20;

    // Blocks the calling thread for the whole read. Definitions in the order of
    // the webapps rows; throws WebappRepositoryReaderError::database.
    static std::vector<RepositoryWebappDefinition> readWebappDefinitions(const std::string& databasePath);

    // The same read done by the processes service on a path of this machine.
    // Throws xpcError or invalidResponse; entries that do not decode are dropped.
    static Task<std::vector<RepositoryWebappDefinition>> loadDefinitionsViaXPC(std::string databasePath);

    // An updated_at text: YYYY-MM-DD, optionally "T" or " " and HH:MM or
    // HH:MM:SS with an optional fraction (milliseconds count), optionally "Z" or
    // +HH:MM / -HH:MM; UTC without a zone. None for any other text.
    static std::optional<Date> dateFromText(std::string_view text);
};

} // namespace wendar
