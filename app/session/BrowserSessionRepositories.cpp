// The backend catalogue: the web-app databases of the remote and local
// repositories, read into one definition per backend with the repository it
// came from, and the reinstall of local packages that changed.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/HTTPClient.h"
#include "platform/values/HomeFolder.h"
#include "platform/values/PrivateFileWriting.h"
#include "platform/values/UUID.h"
#include "shared/KestroProcessesClient.h"
#include "shared/WebappRepositoryReader.h"

#include <cmath>
#include <filesystem>

namespace wendar {

namespace {

// The leading and trailing slashes mean only a whole "backends" folder under this Library folder
// matches, not a folder whose name merely starts with "backends".
const std::string backendsFolderMarker = "/Library/dev.zorvane.Wendar/backends/";

// The length 3 is needed so the NUL is part of the search set; a plain literal would end at the
// NUL and the set would hold only CR and LF. The result is true when any CR, LF or NUL appears
// anywhere in the command.
bool holdsLineBreakOrNul(const std::string& command) {
    return command.find_first_of(std::string("\n\r\0", 3)) != std::string::npos;
}

// The path with "." dropped and ".." applied on the text, as a file URL's
// standardized path.
std::string standardizedPath(const std::string& path) {
    // The normalization works on the text alone and never touches the file system, so links are
    // not followed. For example, "/a/./b/../c" becomes "/a/c".
    return std::filesystem::path(path).lexically_normal().string();
}

// The resolution of a relative URL reference against a base, by the rules of
// RFC 3986 (done by GLib); none when the reference is not a URL.
std::optional<URL> resolvedURL(const URL& base, const std::string& reference) {
    // The reference is parsed first so that text which is not a URL gives none, instead of
    // whatever the base's own resolution would make of it.
    if (!URL::parse(reference)) {
        return std::nullopt;
    }
    return base.resolving(reference);
}

} // namespace

// Accepts 1 to 200 characters, each an ASCII letter, a digit, '.', '_' or '-', with no leading '.'
// or '-'. For example, "notes.app-2" passes, while ".hidden", "-x", "a b" and an empty string
// fail. The check runs on the identifier as the repository gives it, before any suffix for local
// repositories is added.
bool BrowserSession::isPlainBackendIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 200 || identifier.front() == '.' || identifier.front() == '-') {
        return false;
    }
    for (char c : identifier) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

std::string BrowserSession::localBackendUUID() {
    // The function-local static is set up once per process, and C++ makes that first call
    // thread-safe. Later calls return the same text without touching the defaults again.
    static const std::string uuid = [] {
        UserDefaults& defaults = UserDefaults::standard();
        // A UUID stored under "LocalBackendUUID" is reused, so the value stays the same across
        // launches for as long as that default is kept. Otherwise a fresh UUID is stored there.
        if (std::optional<std::string> stored = defaults.string("LocalBackendUUID")) {
            return *stored;
        }
        std::string created = UUID::random().uuidString();
        defaults.set(DefaultsValue(created), "LocalBackendUUID");
        return created;
    }();
    return uuid;
}

// Returns the part of the standardized path after the first backends marker. For example,
// ".../Library/dev.zorvane.Wendar/backends/foo/pkg" gives "foo/pkg". The result is none when the
// marker is absent or the rest is empty, absolute, starts with "..", or holds "/../".
std::optional<std::string> BrowserSession::backendsRelativePackagePath(const URL& url) {
    const std::string path = standardizedPath(url.path());
    const size_t found = path.find(backendsFolderMarker);
    if (found == std::string::npos) {
        return std::nullopt;
    }
    std::string rest = path.substr(found + backendsFolderMarker.size());
    if (rest.empty() || rest.starts_with("/") || rest.starts_with("..") || rest.find("/../") != std::string::npos) {
        return std::nullopt;
    }
    return rest;
}

std::string BrowserSession::downloadedRepositoryFolder() {
    // This folder holds only short-lived copies of downloaded repository databases;
    // loadRemoteRepository creates it privately when needed.
    return userCacheDirectory() + "/wendar/repositories";
}

URL BrowserSession::repositoryBaseFolder(const URL& repositoryURL, bool hasVersionFolder) {
    // Remote repositories always pass true here. Local ones pass true only when the processes
    // service reports a "v0" folder.
    return hasVersionFolder ? repositoryURL.appendingPathComponent("v0", true) : repositoryURL;
}

// Replacing the URL list drops every piece of catalogue state first, so nothing from the old
// repositories lingers. The start pages are then redrawn with the empty catalogue. The load runs
// in the background, and the task holds the session only through a weak pointer until it starts.
void BrowserSession::setRepositoryURLs(std::vector<URL> urls) {
    repositoryURLs_ = std::move(urls);
    backendDefinitionsLoaded_ = false;
    backendDefinitions_.clear();
    backendStatusByIdentifier_.clear();
    backendSourceByIdentifier_.clear();
    repositoryLoadFailures_.clear();
    hostedAppsByBackend_.clear();
    pendingAutoPortForwardEndpoints_.clear();
    updateAllStartPages();
    spawn([](std::weak_ptr<BrowserSession> weak) -> Task<void> {
        if (auto self = weak.lock()) {
            co_await self->loadBackendDefinitions();
            self->refreshAllBackendStatuses();
        }
    }(weak_from_this()));
}

void BrowserSession::reloadBackendRepositories(std::optional<URL> changedRepositoryURL, bool installUpdates) {
    spawn([](std::weak_ptr<BrowserSession> weak, std::optional<URL> changed, bool installUpdates) -> Task<void> {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        // The statuses are copied before the load because applyBackendDefinitions replaces the
        // map. installRepositoryUpdates needs the old states to know which backends were running
        // or starting, and so must be restarted.
        const std::map<std::string, AppBackendStatus> previous = self->backendStatusByIdentifier_;
        co_await self->loadBackendDefinitions();
        self->refreshAllBackendStatuses();
        if (!installUpdates) {
            co_return;
        }
        if (changed) {
            self->installRepositoryUpdates(*changed, previous);
        } else {
            // The loop runs over a copy, so it does not depend on repositoryURLs_ staying
            // unchanged while installs are started.
            for (const URL& url : std::vector<URL>(self->repositoryURLs_)) {
                self->installRepositoryUpdates(url, previous);
            }
        }
    }(weak_from_this(), std::move(changedRepositoryURL), installUpdates));
}

Task<void> BrowserSession::loadBackendDefinitions() {
    // The list is copied because the member may change during the awaits below. An empty list
    // returns at once, leaving the current catalogue and its loaded flag as they are.
    const std::vector<URL> urls = repositoryURLs_;
    if (urls.empty()) {
        co_return;
    }
    auto self = shared_from_this();
    LoadedCatalogue catalogue;
    // Repositories load one after another in list order. When two repositories define the same
    // identifier, the later one wins, since makeBackendDefinitions uses insert_or_assign.
    for (const URL& url : urls) {
        if (url.isFileURL()) {
            co_await loadLocalRepository(url, catalogue);
        } else {
            co_await loadRemoteRepository(url, catalogue);
        }
    }
    // The whole catalogue is applied in one step, so no half-loaded set of definitions is ever
    // seen.
    applyBackendDefinitions(std::move(catalogue));
}

// The database is fetched with a size cap, written to a uniquely named private file, read, and
// then deleted. Each failure is logged and recorded under the repository URL, and that repository
// then adds no definitions.
Task<void> BrowserSession::loadRemoteRepository(URL repositoryURL, LoadedCatalogue& catalogue) {
    auto self = shared_from_this();
    const URL baseFolder = repositoryBaseFolder(repositoryURL, true);
    const URL databaseURL = baseFolder.appendingPathComponent(repositoryDatabaseFileName);
    const std::string failure = "Failed to load backend repository at " + databaseURL.absoluteString() + ": ";

    std::vector<uint8_t> body;
    try {
        body = co_await HTTPClient::fetch(databaseURL, maximumRepositoryDatabaseBytes);
    } catch (const std::exception& error) {
        log(failure + error.what());
        catalogue.failures.insert_or_assign(repositoryURL, error.what());
        co_return;
    }
    // The database is only read here and removed afterwards; it stays private to
    // the user while it exists, and a failed write leaves nothing behind.
    const std::string folder = downloadedRepositoryFolder();
    // A random name keeps concurrent loads, even of the same repository, from overwriting each
    // other's file.
    const std::filesystem::path file = std::filesystem::path(folder) / ("webapps-" + UUID::random().uuidString() + ".db");
    std::optional<std::string> writeFailure = createPrivateFolder(folder);
    if (!writeFailure) {
        writeFailure = writePrivateFileAtomically(file.string(), body);
    }
    // The downloaded bytes are released as soon as they are on disk, whether or not the write
    // succeeded.
    body = {};
    if (writeFailure) {
        log(failure + *writeFailure);
        catalogue.failures.insert_or_assign(repositoryURL, *writeFailure);
        co_return;
    }
    std::vector<RepositoryWebappDefinition> entries;
    std::optional<std::string> readFailure;
    try {
        entries = WebappRepositoryReader::readWebappDefinitions(file.string());
    } catch (const std::exception& error) {
        readFailure = error.what();
    }
    // Removal runs before the read result is checked, so the file is deleted on success and on
    // failure alike; a removal error is ignored.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    if (readFailure) {
        log(failure + *readFailure);
        catalogue.failures.insert_or_assign(repositoryURL, *readFailure);
        co_return;
    }
    makeBackendDefinitions(entries, baseFolder, RepositorySource::remote(repositoryURL), repositoryURL, catalogue);
}

Task<void> BrowserSession::loadLocalRepository(URL repositoryURL, LoadedCatalogue& catalogue) {
    auto self = shared_from_this();
    bool hasV0 = false;
    try {
        // Any error from the processes service counts as "no v0 folder", so the repository folder
        // itself is used.
        hasV0 = co_await KestroProcessesClient().checkBackendsPathExists("v0");
    } catch (const std::exception&) {
        hasV0 = false;
    }
    const URL baseFolder = repositoryBaseFolder(repositoryURL, hasV0);
    const std::string databasePath = baseFolder.appendingPathComponent(repositoryDatabaseFileName).path();
    std::vector<RepositoryWebappDefinition> entries;
    try {
        entries = co_await WebappRepositoryReader::loadDefinitionsViaXPC(databasePath);
    } catch (const std::exception& error) {
        // A failure here is only logged; unlike a remote failure, it is not added to the
        // catalogue's failures.
        log("Failed to load local repository at " + databasePath + ": " + error.what());
        co_return;
    }
    makeBackendDefinitions(entries, baseFolder, RepositorySource::local(), repositoryURL, catalogue);
}

// Each entry is checked, given a package URL and, when the source is local, a suffixed identifier.
// The definition and its source are then stored together in the catalogue.
void BrowserSession::makeBackendDefinitions(const std::vector<RepositoryWebappDefinition>& entries,
                                            const URL& baseFolder, const RepositorySource& source,
                                            const URL& repositoryURL, LoadedCatalogue& catalogue) {
    for (const RepositoryWebappDefinition& entry : entries) {
        // Identifiers and commands go into agent command lines: a name that is
        // not plain, or a command that would end its line early, is refused.
        bool unsafeCommand = holdsLineBreakOrNul(entry.runCommand);
        for (const std::string& command : entry.buildCommands) {
            unsafeCommand = unsafeCommand || holdsLineBreakOrNul(command);
        }
        if (!isPlainBackendIdentifier(entry.identifier) || unsafeCommand) {
            log("Skipping unsafe backend definition in repository " + repositoryURL.absoluteString());
            continue;
        }
        std::optional<URL> packageURL;
        // With a file base, an absolute package path is used as it is and any other path is joined
        // under the base path as plain text. Remote bases use URL resolution, which can fail and
        // skip the entry.
        if (baseFolder.isFileURL()) {
            const std::string path = entry.packageRelativePath.starts_with("/")
                                         ? entry.packageRelativePath
                                         : baseFolder.path() + "/" + entry.packageRelativePath;
            packageURL = URL::fileURL(path, false);
        } else {
            packageURL = resolvedURL(baseFolder, entry.packageRelativePath);
        }
        if (!packageURL) {
            log("Invalid package path " + entry.packageRelativePath + " for " + entry.identifier);
            continue;
        }
        std::string identifier = entry.identifier;
        if (source.sourceCase() == RepositorySource::Case::local) {
            // The ".L" suffix with the first 8 characters of the local UUID keeps a local backend
            // apart from a remote one of the same name. For example, "notes" becomes "notes.L"
            // followed by those eight characters.
            identifier += ".L" + localBackendUUID().substr(0, 8);
        }
        BackendDefinition definition{identifier,         entry.displayName,   entry.description,
                                     entry.version,      *packageURL,         entry.buildCommands,
                                     entry.runCommand,   entry.addedAt};
        // The definition and its source are replaced together, so the two maps always agree on
        // which repository an identifier came from.
        catalogue.definitions.insert_or_assign(identifier, std::move(definition));
        catalogue.sources.insert_or_assign(identifier, source);
    }
}

void BrowserSession::applyBackendDefinitions(LoadedCatalogue catalogue) {
    backendDefinitions_ = std::move(catalogue.definitions);
    backendDefinitionsLoaded_ = true;
    backendSourceByIdentifier_ = std::move(catalogue.sources);
    repositoryLoadFailures_ = std::move(catalogue.failures);
    std::map<std::string, AppBackendStatus> statuses;
    // A status exists only for identifiers in the new catalogue; any backend no longer defined
    // loses its status. The state and remote timestamp carry over from the old status, and new
    // identifiers start as notInstalled.
    for (const auto& [identifier, definition] : backendDefinitions_) {
        AppBackendStatus status;
        status.identifier = identifier;
        status.displayName = definition.displayName;
        status.state = AppBackendStatus::State::notInstalled();
        if (auto previous = backendStatusByIdentifier_.find(identifier); previous != backendStatusByIdentifier_.end()) {
            status.state = previous->second.state;
            status.remoteRepositoryTimestampMillis = previous->second.remoteRepositoryTimestampMillis;
        }
        // The local timestamp is addedAt in whole milliseconds, with times before the epoch
        // clamped to 0. For example, 1.5 s after the epoch gives 1500, and -3 s gives 0.
        const double seconds = std::max(0.0, timeIntervalSince1970(definition.addedAt));
        status.localRepositoryTimestampMillis = int64_t(std::floor(seconds * 1000));
        statuses.emplace(identifier, std::move(status));
    }
    backendStatusByIdentifier_ = std::move(statuses);
    updateAllStartPages();
    refreshAllBackendStatuses();
}

void BrowserSession::installRepositoryUpdates(const URL& location,
                                              const std::map<std::string, AppBackendStatus>& previous) {
    // The trailing slash keeps "/repo" from matching packages under "/repository/...", because the
    // prefix becomes "/repo/".
    std::string prefix = standardizedPath(location.path());
    if (!prefix.ends_with("/")) {
        prefix += "/";
    }
    std::vector<std::pair<std::string, bool>> installs;
    for (const auto& [identifier, definition] : backendDefinitions_) {
        if (!definition.packageURL.isFileURL() || !standardizedPath(definition.packageURL.path()).starts_with(prefix)) {
            continue;
        }
        // A backend is installed when it has no status, when its state is notInstalled or unknown,
        // or when it has a local timestamp that differs from the remote one or has no remote one.
        // Otherwise it is skipped.
        auto current = backendStatusByIdentifier_.find(identifier);
        if (current != backendStatusByIdentifier_.end()) {
            const AppBackendStatus& status = current->second;
            const auto stateCase = status.state.stateCase();
            const bool changed = (status.localRepositoryTimestampMillis && status.remoteRepositoryTimestampMillis &&
                                  *status.localRepositoryTimestampMillis != *status.remoteRepositoryTimestampMillis) ||
                                 (status.localRepositoryTimestampMillis && !status.remoteRepositoryTimestampMillis);
            if (stateCase != AppBackendStatus::State::Case::notInstalled &&
                stateCase != AppBackendStatus::State::Case::unknown && !changed) {
                continue;
            }
        }
        bool restart = false;
        auto before = previous.find(identifier);
        // The restart decision uses the state from before the reload when there is one, and falls
        // back to the current state. Only running or starting backends are restarted.
        const AppBackendStatus* basis = before != previous.end() ? &before->second
                                        : current != backendStatusByIdentifier_.end() ? &current->second
                                                                                      : nullptr;
        if (basis) {
            const auto stateCase = basis->state.stateCase();
            restart = stateCase == AppBackendStatus::State::Case::running ||
                      stateCase == AppBackendStatus::State::Case::starting;
        }
        installs.emplace_back(identifier, restart);
    }
    // Installs start only after the scan, so installBackend never runs while backendDefinitions_
    // is being iterated.
    for (const auto& [identifier, restart] : installs) {
        installBackend(identifier, restart);
    }
}

} // namespace wendar
