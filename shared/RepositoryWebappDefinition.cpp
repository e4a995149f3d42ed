/*
 * Converts one web-app definition to and from the dictionary form used over IPC. fromDictionary
 * reads the same keys that dictionary() writes and rejects the whole entry on the first missing
 * key or wrong kind, so no partly filled definition is ever returned.
 */
#include "shared/RepositoryWebappDefinition.h"

namespace wendar {

ipc::Dictionary RepositoryWebappDefinition::dictionary() const {
    return ipc::Dictionary{
        {"identifier", identifier},
        {"displayName", displayName},
        {"description", description},
        {"version", version},
        {"packageRelativePath", packageRelativePath},
        {"runCommand", runCommand},
        {"buildCommands", ipc::Value(buildCommands)},
        {"addedAt", timeIntervalSince1970(addedAt)},
    };
}

std::optional<RepositoryWebappDefinition> RepositoryWebappDefinition::fromDictionary(
    const ipc::Dictionary& dictionary) {
    // Returns a pointer into the dictionary, or null for a missing key or a non-string value.
    auto text = [&](const char* key) -> const std::string* {
        auto found = dictionary.find(key);
        if (found == dictionary.end() || found->second.kind() != ipc::Value::Kind::string) {
            return nullptr;
        }
        return &found->second.asString();
    };
    RepositoryWebappDefinition definition;
    // Pairs each key with its field so that all six text fields share one check.
    const std::pair<const char*, std::string*> textFields[] = {
        {"identifier", &definition.identifier},
        {"displayName", &definition.displayName},
        {"description", &definition.description},
        {"version", &definition.version},
        {"packageRelativePath", &definition.packageRelativePath},
        {"runCommand", &definition.runCommand},
    };
    for (const auto& [key, field] : textFields) {
        const std::string* value = text(key);
        if (!value) {
            return std::nullopt;
        }
        *field = *value;
    }
    auto commands = dictionary.find("buildCommands");
    if (commands == dictionary.end() || commands->second.kind() != ipc::Value::Kind::array) {
        return std::nullopt;
    }
    // An empty array gives no build commands, but one non-string element rejects the definition.
    for (const ipc::Value& command : commands->second.asArray()) {
        if (command.kind() != ipc::Value::Kind::string) {
            return std::nullopt;
        }
        definition.buildCommands.push_back(command.asString());
    }
    auto added = dictionary.find("addedAt");
    // Only the floating kind is accepted, so an integer count of seconds fails here.
    if (added == dictionary.end() || added->second.kind() != ipc::Value::Kind::floating) {
        return std::nullopt;
    }
    std::optional<Date> date = dateWithTimeIntervalSince1970(added->second.asDouble());
    // A time interval that gives no date also rejects the entry.
    if (!date) {
        return std::nullopt;
    }
    definition.addedAt = *date;
    return definition;
}

} // namespace wendar
