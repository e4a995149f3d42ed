/*
 * Finds backend templates among the application's resources and copies a chosen template into a
 * new project folder. loadTemplates lists the non-hidden subfolders of "BackendTemplates" and
 * decodes each one's manifest.json into a Manifest. It drops folders it cannot read, logs invalid
 * manifests to syslog and drops them too, then stable-sorts the rest by lowercased display name.
 * instantiate turns the project name into one folder name with sanitizedProjectName, refuses a
 * destination that already exists, copies the payload recursively and sets shell scripts to mode
 * 0755. Its failures arrive as TemplateError: what() holds a message for the user and text() a
 * case-name form.
 */
#include "app/shell/BackendTemplate.h"

#include "platform/values/FileReading.h"
#include "platform/values/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wendar {

namespace fs = std::filesystem;

namespace {

// Throws when the key is missing or holds anything other than a string, JSON null included.
std::string requiredString(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) {
        throw std::runtime_error(std::string("No value associated with key \"") + key + "\".");
    }
    if (!found->is_string()) {
        throw std::runtime_error(std::string("Expected a string for key \"") + key + "\".");
    }
    return found->get<std::string>();
}

// Also true for "." and "..", which start with a dot.
bool isHidden(const fs::path& path) { return path.filename().string().starts_with("."); }

// Nothing that could leave the chosen folder or hide the project: no "..", no
// leading "." or "-".
std::string withoutUnsafeStart(std::string name) {
    // Strips only leading dots and dashes: "..-x" becomes "x", and "..." or "-" becomes empty.
    size_t start = name.find_first_not_of(".-");
    return start == std::string::npos ? std::string() : name.substr(start);
}

} // namespace

BackendTemplate::Manifest BackendTemplate::Manifest::decode(const std::string& text) {
    // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        throw std::runtime_error("The data is not valid JSON.");
    }
    if (!json.is_object()) {
        throw std::runtime_error("Expected a JSON object.");
    }
    Manifest manifest;
    manifest.identifier = requiredString(json, "identifier");
    manifest.displayName = requiredString(json, "displayName");
    manifest.summary = requiredString(json, "summary");
    manifest.defaultProjectName = requiredString(json, "defaultProjectName");
    // Absent and null both leave payloadSubdirectory empty, and instantiate then falls back to
    // "Payload".
    if (auto found = json.find("payloadSubdirectory"); found != json.end() && !found->is_null()) {
        if (!found->is_string()) {
            throw std::runtime_error("Expected a string for key \"payloadSubdirectory\".");
        }
        manifest.payloadSubdirectory = found->get<std::string>();
    }
    return manifest;
}

BackendTemplate::TemplateError::TemplateError(Case errorCase, std::string payload, std::string description)
    : case_(errorCase), payload_(std::move(payload)), description_(std::move(description)) {}

BackendTemplate::TemplateError BackendTemplate::TemplateError::destinationExists(const fs::path& destination) {
    return TemplateError(Case::destinationExists, destination.string(),
                         "A folder already exists at " + destination.string() +
                             ". Choose a different name or remove the existing folder.");
}

BackendTemplate::TemplateError BackendTemplate::TemplateError::copyFailed(const std::string& description) {
    return TemplateError(Case::copyFailed, description, "Unable to copy template files: " + description);
}

BackendTemplate::TemplateError BackendTemplate::TemplateError::missingPayload() {
    return TemplateError(Case::missingPayload, "", "The template payload could not be located in the application bundle.");
}

// Gives e.g. destinationExists("<path>") with the payload quoted by quotedErrorPayload;
// missingPayload carries no payload.
std::string BackendTemplate::TemplateError::text() const {
    switch (case_) {
    case Case::destinationExists:
        return "destinationExists(" + quotedErrorPayload(payload_) + ")";
    case Case::copyFailed:
        return "copyFailed(" + quotedErrorPayload(payload_) + ")";
    case Case::missingPayload:
        break;
    }
    return "missingPayload";
}

std::vector<BackendTemplate> BackendTemplate::loadTemplates(const fs::path& resourcesFolder) {
    std::vector<BackendTemplate> templates;
    std::error_code error;
    // The error-code form means a missing or unreadable "BackendTemplates" folder yields an empty
    // list instead of throwing.
    fs::directory_iterator entries(resourcesFolder / "BackendTemplates", error);
    if (error) {
        return templates;
    }
    std::vector<fs::path> folders;
    for (const auto& entry : entries) {
        // is_directory follows links, so a linked template folder is included; an entry whose type
        // cannot be read counts as not a directory.
        if (!isHidden(entry.path()) && entry.is_directory(error)) {
            folders.push_back(entry.path());
        }
    }
    // A stable order before sorting, so templates with equal names keep it.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        fs::path manifestPath = folder / "manifest.json";
        // Any read error skips the folder silently; only decoding failures are logged.
        const FileReading manifest = readWholeFile(manifestPath.string());
        if (manifest.error) {
            continue;
        }
        try {
            // The template's baseURL is its own folder, which instantiate resolves the payload
            // against.
            templates.push_back({Manifest::decode(std::string(manifest.bytes.begin(), manifest.bytes.end())), folder});
        } catch (const std::exception& decodingError) {
            syslog(LOG_ERR, "Failed to decode backend template manifest at file://%s: %s", manifestPath.c_str(),
                   decodingError.what());
        }
    }
    // Compares lowercased names, so "alpha" sorts before "Beta" ("alpha" < "beta").
    std::stable_sort(templates.begin(), templates.end(), [](const BackendTemplate& a, const BackendTemplate& b) {
        return asciiLowercased(a.manifest.displayName) < asciiLowercased(b.manifest.displayName);
    });
    return templates;
}

// Trace: "a/b:c" plus the extra "/" gives the pieces a, b and c, joined as "a-b-c"; "a//b" gives
// "a-b" because empty pieces are dropped; "/..x" gives "..x", cleaned to "x". When nothing is
// left, the default name is cleaned the same way. If that is empty too, or still holds a "/", the
// result is "Backend".
std::string BackendTemplate::sanitizedProjectName(const std::string& projectName) const {
    std::vector<std::string> pieces;
    std::string piece;
    // The trailing "/" flushes the last piece without a separate step after the loop.
    for (char c : projectName + "/") {
        if (c == '/' || c == ':') {
            if (!piece.empty()) {
                pieces.push_back(piece);
            }
            piece.clear();
        } else {
            piece += c;
        }
    }
    std::string joined;
    for (const auto& each : pieces) {
        joined += (joined.empty() ? "" : "-") + each;
    }
    std::string name = withoutUnsafeStart(joined);
    if (name.empty()) {
        name = withoutUnsafeStart(manifest.defaultProjectName);
    }
    if (name.empty() || name.find('/') != std::string::npos) {
        name = "Backend";
    }
    return name;
}

fs::path BackendTemplate::instantiate(const std::string& projectName, const fs::path& folder) const {
    // When nonEmptyTrimmed gives no value, the manifest's default name is used before sanitizing.
    std::string name = nonEmptyTrimmed(projectName).value_or(manifest.defaultProjectName);
    fs::path destination = folder / sanitizedProjectName(name);
    std::error_code error;
    // symlink_status counts a dangling link as present. Any status error other than not-found
    // gives a type other than not_found, so it is reported as destinationExists.
    if (fs::symlink_status(destination, error).type() != fs::file_type::not_found) {
        throw TemplateError::destinationExists(destination);
    }
    fs::path payload = baseURL / manifest.payloadSubdirectory.value_or("Payload");
    // An unreadable payload path makes is_directory false, which is reported as missingPayload.
    if (!fs::is_directory(payload, error)) {
        throw TemplateError::missingPayload();
    }
    // This is the one step whose filesystem_error escapes unwrapped, as the header says.
    fs::create_directories(folder);
    try {
        // Links are copied as links, never followed out of the payload.
        fs::copy(payload, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (const fs::filesystem_error& copyError) {
        // Only the error code's message is kept; the paths carried by filesystem_error are
        // dropped.
        throw TemplateError::copyFailed(copyError.code().message());
    }
    try {
        markShellScriptsExecutable(destination);
    } catch (const fs::filesystem_error& permissionError) {
        throw TemplateError::copyFailed(permissionError.code().message());
    }
    return destination;
}

// Iteration stops at the first iteration error without reporting it; only fs::permissions can
// throw from here.
void BackendTemplate::markShellScriptsExecutable(const fs::path& projectFolder) {
    std::error_code error;
    for (fs::recursive_directory_iterator entry(projectFolder, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path& path = entry->path();
        // A hidden directory is not entered, so scripts inside it keep their copied modes.
        if (isHidden(path)) {
            entry.disable_recursion_pending();
            continue;
        }
        // Regular files only: a link is never followed, whatever its name.
        if (path.extension() == ".sh" && entry->symlink_status().type() == fs::file_type::regular) {
            // replace sets exactly rwxr-xr-x, dropping any other bits the file had.
            fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
        }
    }
}

} // namespace wendar
