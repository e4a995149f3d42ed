#pragma once

#include "app/session/BrowserSessionAppBackendStatus.h"
#include "platform/values/URL.h"

#include <optional>
#include <string>
#include <vector>

namespace wendar {

// One group of backend statuses as the start page shows it. No equality.
struct BrowserSessionBackendSectionModel {
    std::string title;                                    // the section's heading
    std::optional<URL> repositoryURL;                     // none for the local section
    bool isLocal = false;                                 // shows the local repository
    bool canCreateNewBackend = false;                     // the start page offers a new backend here
    std::vector<BrowserSessionAppBackendStatus> backends; // in display order
    // Why the repository's catalogue could not be read at the last load; none
    // when it was read (an empty catalogue is no failure).
    std::optional<std::string> loadFailure;
};

} // namespace wendar
