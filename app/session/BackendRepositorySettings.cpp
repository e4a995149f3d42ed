/*
 * Keeps the backend repository list and the local-backends switch in the standard user defaults,
 * and turns them into the URLs that sessions read. Every getter goes back to the defaults, so the
 * single shared instance caches nothing. Each entry text passes through repositoryURL both when it
 * is saved and when it is resolved. The local repository folder chain is created on demand
 * whenever the default list is computed with the switch on.
 */
#include "app/session/BackendRepositorySettings.h"

#include "platform/defaults/NotificationCenter.h"
#include "platform/values/HomeFolder.h"
#include "platform/values/UnicodeText.h"

#include <syslog.h>

#include <filesystem>
#include <system_error>
#include <unordered_set>

namespace wendar {

namespace {

constexpr const char* applicationFolderName = "dev.zorvane.Wendar";

// Creates the folder when nothing exists at the path; anything already there
// counts as present.
bool ensureFolder(const std::filesystem::path& path, std::string& error) {
    std::error_code status;
    // symlink_status does not follow a symlink, so a link or a plain file already at the path
    // counts as present and is left untouched.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, status))) {
        return true;
    }
    std::error_code created;
    // create_directories also makes missing parents and reports failure through the error code
    // rather than an exception.
    std::filesystem::create_directories(path, created);
    if (created) {
        error = "Could not create " + path.string() + ": " + created.message();
        return false;
    }
    return true;
}

} // namespace

BackendRepositorySettings& BackendRepositorySettings::shared() {
    // Made once (static initialisation is thread safe) and kept for the process.
    static BackendRepositorySettings settings;
    return settings;
}

BackendRepositorySettings::BackendRepositorySettings() : defaults(UserDefaults::standard()) {}

bool BackendRepositorySettings::localBackendsEnabled() const {
    return defaults.boolean(localBackendsEnabledKey);
}

std::optional<URL> BackendRepositorySettings::repositoryURL(std::string_view entry) {
    const std::string trimmed = trimmingWhitespaceAndNewlines(entry);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    if (trimmed.find("://") != std::string::npos) {
        return URL::parse(trimmed);
    }
    const std::string expanded = expandingTildeInPath(trimmed);
    if (expanded.starts_with('/')) {
        return URL::fileURLWithPath(expanded);
    }
    return URL::parse(trimmed);
}

std::optional<URL> BackendRepositorySettings::localRepositoryURL() {
    std::filesystem::path folder = std::filesystem::path(homeDirectory()) / "Library";
    std::string error;
    bool prepared = ensureFolder(folder, error);
    // Each level is checked in turn, and the loop stops at the first failure, so error names the
    // folder that could not be made.
    for (const char* component : {applicationFolderName, "backends", "v0"}) {
        if (!prepared) {
            break;
        }
        folder /= component;
        prepared = ensureFolder(folder, error);
    }
    if (!prepared) {
        // A preparation failure goes to the system log, not standard output.
        syslog(LOG_ERR, "Failed to prepare local backend repository: %s", error.c_str());
        return std::nullopt;
    }
    // The repository is the "backends" folder: the sessions read its "v0" layout.
    return URL::fileURL(folder.parent_path().string(), true);
}

std::vector<URL> BackendRepositorySettings::defaultRepositoryURLs() {
    // The built-in address is dereferenced without a check, so it has to stay parseable.
    std::vector<URL> urls{*URL::parse(defaultRemoteRepositoryAddress)};
    if (localBackendsEnabled()) {
        if (auto local = localRepositoryURL()) {
            urls.push_back(std::move(*local));
        }
    }
    return urls;
}

std::vector<std::string> BackendRepositorySettings::storedRepositoryStrings() {
    if (const auto stored = defaults.array(repositoriesKey)) {
        std::vector<std::string> texts;
        // A single non-text element discards the whole stored array and falls back to the
        // defaults; an empty array is returned as an empty list.
        bool allTexts = true;
        for (const DefaultsValue& element : *stored) {
            const auto* text = element.getIf<std::string>();
            if (!text) {
                allTexts = false;
                break;
            }
            texts.push_back(*text);
        }
        if (allTexts) {
            return texts;
        }
    }
    std::vector<std::string> texts;
    for (const URL& url : defaultRepositoryURLs()) {
        texts.push_back(url.absoluteString());
    }
    return texts;
}

void BackendRepositorySettings::saveRepositoryStrings(const std::vector<std::string>& texts) {
    DefaultsValue::Array stored;
    std::unordered_set<std::string> taken;
    for (const std::string& text : texts) {
        const auto url = repositoryURL(text);
        // Repeats are detected on the absolute string after the entry rule, so two spellings of
        // one URL are stored once; texts that give no URL are dropped.
        if (url && taken.insert(url->absoluteString()).second) {
            stored.emplace_back(url->absoluteString());
        }
    }
    defaults.set(std::move(stored), repositoriesKey);
    NotificationCenter::defaultCenter().post(BackendRepositoriesDidChangeNotification);
}

void BackendRepositorySettings::restoreDefaultRepositories() {
    DefaultsValue::Array stored;
    for (const URL& url : defaultRepositoryURLs()) {
        stored.emplace_back(url.absoluteString());
    }
    defaults.set(std::move(stored), repositoriesKey);
    NotificationCenter::defaultCenter().post(BackendRepositoriesDidChangeNotification);
}

void BackendRepositorySettings::setLocalBackendsEnabled(bool enabled) {
    defaults.set(enabled, localBackendsEnabledKey);
    NotificationCenter::defaultCenter().post(LocalBackendsEnabledDidChangeNotification);
    // The repository notification follows because the switch changes which stored file URLs
    // resolvedRepositoryURLs keeps.
    NotificationCenter::defaultCenter().post(BackendRepositoriesDidChangeNotification);
}

std::vector<URL> BackendRepositorySettings::resolvedRepositoryURLs() {
    const bool includeFiles = localBackendsEnabled();
    std::vector<URL> resolved;
    std::unordered_set<URL> seen;
    for (const std::string& text : storedRepositoryStrings()) {
        auto url = repositoryURL(text);
        // File URLs stay in the stored list while the switch is off and are only skipped here, so
        // turning the switch back on brings them back.
        if (!url || (url->isFileURL() && !includeFiles)) {
            continue;
        }
        if (seen.insert(*url).second) {
            resolved.push_back(std::move(*url));
        }
    }
    return resolved;
}

} // namespace wendar
