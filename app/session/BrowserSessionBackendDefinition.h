#pragma once

#include "platform/values/Date.h"
#include "platform/values/URL.h"

#include <string>
#include <vector>

namespace wendar {

// One backend as a repository defines it, made from a row of the repository's
// web-app database. No equality.
struct BrowserSessionBackendDefinition {
    std::string identifier; // local repositories' identifiers carry their ".L" suffix
    std::string displayName;
    std::string description; // one-line summary
    std::string version;
    URL packageURL;                         // a remote URL or a file URL
    std::vector<std::string> buildCommands; // in their order
    std::string runCommand;
    Date addedAt; // the repository's time stamp of this version
};

} // namespace wendar
