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
};

} // namespace wendar
