#pragma once

#include "platform/ipc/Value.h"
#include "platform/values/Date.h"

#include <optional>
#include <string>
#include <vector>

namespace wendar {

// One web app of a repository's web-app database, as the reader returns it.
// A plain value; equality covers all eight fields.
struct RepositoryWebappDefinition {
    std::string identifier;
    std::string displayName;
    std::string description;
    std::string version;
    std::string packageRelativePath; // resolved against the repository by the session
    std::string runCommand;
    std::vector<std::string> buildCommands; // in ascending command index
    Date addedAt;

    bool operator==(const RepositoryWebappDefinition&) const = default;

    // The form in which the processes service answers: eight entries under the
    // field names, "addedAt" as seconds since 1970.
    ipc::Dictionary dictionary() const;
    // None when a key is missing or holds another kind of value.
    static std::optional<RepositoryWebappDefinition> fromDictionary(const ipc::Dictionary& dictionary);
};

} // namespace wendar
