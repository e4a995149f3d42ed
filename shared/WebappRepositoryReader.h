#pragma once

#include "platform/dispatch/Task.h"
#include "shared/RepositoryWebappDefinition.h"
#include "shared/WebappRepositoryReaderError.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendar {

// Reads a repository's "webapps.db": the tables webapps and
// webapp_build_commands, columns found by name, every one of them required and
// never NULL. The file is opened read-only and never created, with the schema
// untrusted (a downloaded database must not run anything of its own), and both
// tables are read in one read transaction.
class WebappRepositoryReader {
public:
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
