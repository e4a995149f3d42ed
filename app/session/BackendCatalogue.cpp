// The backend catalogue: the web-app databases of the remote and local
// repositories, read into one definition per backend with the repository it
// came from.

#include "app/session/BackendCatalogue.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/net/HTTPClient.h"
#include "platform/values/HomeFolder.h"
#include "platform/values/PrivateFileWriting.h"
#include "platform/values/UUID.h"
#include "shared/WebappRepositoryReader.h"

#include <filesystem>

namespace wendar {

namespace {

// Marker looked for in a package's standardized path; the text after it is the path relative to
// the local backends folder.
const std::string backendsFolderMarker = "/Library/dev.zorvane.Wendar/backends/";

// True when the command holds a line feed, a carriage return or a NUL. The set is built with an
// explicit length of 3 because a C string literal stops at its NUL, so "\n\r\0" alone would only
// search for the first two characters.
bool holdsLineBreakOrNul(const std::string& command) {
    return command.find_first_of(std::string("\n\r\0", 3)) != std::string::npos;
}

// The path with "." dropped and ".." applied on the text, as a file URL's
// standardized path.
std::string standardizedPath(const std::string& path) {
    // Works on the text only, without touching the disk: "/a/./b/../c" becomes "/a/c", and
    // symlinks are not followed.
    return std::filesystem::path(path).lexically_normal().string();
}

// The resolution of a relative URL reference against a base, by the rules of
// RFC 3986; none when the reference is not a URL.
std::optional<URL> resolvedURL(const URL& base, const std::string& reference) {
    // A reference that does not parse on its own gives none and is never resolved against the
    // base.
    if (!URL::parse(reference)) {
        return std::nullopt;
    }
    return base.resolving(reference);
}

} // namespace

// Checks byte by byte, so any UTF-8 byte outside ASCII fails. An empty name or one over 200 bytes
// fails first. A leading '-' could be read as an option, and a leading '.' would let "." or ".."
// through.
bool BackendCatalogue::isPlainBackendIdentifier(std::string_view identifier) {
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

std::string BackendCatalogue::localBackendUUID() {
    // Computed once per process in a function-local static, which C++ initialises only once even
    // across threads. It is the stored value when the defaults have one; otherwise a fresh random
    // UUID is stored so later launches reuse it.
    static const std::string uuid = [] {
        UserDefaults& defaults = UserDefaults::standard();
        if (std::optional<std::string> stored = defaults.string("LocalBackendUUID")) {
            return *stored;
        }
        std::string created = UUID::random().uuidString();
        defaults.set(DefaultsValue(created), "LocalBackendUUID");
        return created;
    }();
    return uuid;
}

std::optional<std::string> BackendCatalogue::backendsRelativePackagePath(const URL& url) {
    const std::string path = standardizedPath(url.path());
    const size_t found = path.find(backendsFolderMarker);
    if (found == std::string::npos) {
        return std::nullopt;
    }
    // Example: a path ending in "<marker>v0/app.zip" gives "v0/app.zip". Only the first occurrence
    // of the marker counts.
    std::string rest = path.substr(found + backendsFolderMarker.size());
    // Refused: nothing after the marker, an absolute remainder, or one that could climb out of the
    // backends folder.
    if (rest.empty() || rest.starts_with("/") || rest.starts_with("..") || rest.find("/../") != std::string::npos) {
        return std::nullopt;
    }
    return rest;
}

std::string BackendCatalogue::downloadedRepositoryFolder() {
    return userCacheDirectory() + "/wendar/repositories";
}

URL BackendCatalogue::repositoryBaseFolder(const URL& repositoryURL, bool hasVersionFolder) {
    return hasVersionFolder ? repositoryURL.appendingPathComponent("v0", true) : repositoryURL;
}

Task<BackendCatalogue::Contents> BackendCatalogue::read(std::vector<URL> repositoryURLs,
                                                        KestroProcessesClient processes, Log log) {
    Contents contents;
    // Repositories are awaited one after another and all write into the same Contents. For a
    // shared identifier, insert_or_assign lets the later URL's definition and source replace the
    // earlier ones.
    for (const URL& url : repositoryURLs) {
        // File URLs go through the processes service; every other URL is fetched over HTTP.
        if (url.isFileURL()) {
            co_await readLocalRepository(url, processes, log, contents);
        } else {
            co_await readRemoteRepository(url, log, contents);
        }
    }
    co_return contents;
}

void BackendCatalogue::setRepositoryURLs(std::vector<URL> urls) {
    repositoryURLs_ = std::move(urls);
    // Cleared together so no caller sees the old list's definitions as loaded; apply sets loaded_
    // again.
    loaded_ = false;
    contents_ = Contents();
}

void BackendCatalogue::apply(Contents contents) {
    contents_ = std::move(contents);
    loaded_ = true;
}

Task<void> BackendCatalogue::readRemoteRepository(URL repositoryURL, const Log& log, Contents& contents) {
    const URL baseFolder = repositoryBaseFolder(repositoryURL, true);
    const URL databaseURL = baseFolder.appendingPathComponent(repositoryDatabaseFileName);
    const std::string failure = "Failed to load backend repository at " + databaseURL.absoluteString() + ": ";

    std::vector<uint8_t> body;
    try {
        // The download is capped at maximumRepositoryDatabaseBytes (64 MiB, 67108864 bytes). A
        // thrown error is logged and recorded under the repository URL, and the repository adds
        // nothing.
        body = co_await HTTPClient::fetch(databaseURL, maximumRepositoryDatabaseBytes);
    } catch (const std::exception& error) {
        log(failure + error.what());
        contents.failures.insert_or_assign(repositoryURL, error.what());
        co_return;
    }
    // The database is only read here and removed afterwards; it stays private to
    // the user while it exists, and a failed write leaves nothing behind.
    const std::string folder = downloadedRepositoryFolder();
    // Each download gets a random name, so two reads in flight do not write the same file.
    const std::filesystem::path file = std::filesystem::path(folder) / ("webapps-" + UUID::random().uuidString() + ".db");
    std::optional<std::string> writeFailure = createPrivateFolder(folder);
    if (!writeFailure) {
        writeFailure = writePrivateFileAtomically(file.string(), body);
    }
    // Drops the downloaded bytes before the database is parsed, so the buffer is not held while
    // the definitions are read.
    body = {};
    if (writeFailure) {
        log(failure + *writeFailure);
        contents.failures.insert_or_assign(repositoryURL, *writeFailure);
        co_return;
    }
    std::vector<RepositoryWebappDefinition> entries;
    std::optional<std::string> readFailure;
    try {
        entries = WebappRepositoryReader::readWebappDefinitions(file.string());
    } catch (const std::exception& error) {
        // The error is kept rather than returned at once, so the temporary file is still removed
        // below.
        readFailure = error.what();
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the coroutine.
    std::filesystem::remove(file, ignored);
    if (readFailure) {
        log(failure + *readFailure);
        contents.failures.insert_or_assign(repositoryURL, *readFailure);
        co_return;
    }
    // Package paths resolve against the "v0" folder URL, which is not a file URL, so they follow
    // URL resolution rules.
    addDefinitions(entries, baseFolder, RepositorySource::remote(repositoryURL), repositoryURL, log, contents);
}

Task<void> BackendCatalogue::readLocalRepository(URL repositoryURL, const KestroProcessesClient& processes,
                                                  const Log& log, Contents& contents) {
    bool hasV0 = false;
    try {
        // Asks the service whether the backends folder holds "v0"; the answer picks the base
        // folder below.
        hasV0 = co_await processes.checkBackendsPathExists("v0");
    } catch (const std::exception& error) {
        // Without the service nothing of the repository can be read or installed.
        // Without its answer there is no "v0" to look in: the database is the
        // one the service would have been asked to read.
        const URL database =
            repositoryBaseFolder(repositoryURL, false).appendingPathComponent(repositoryDatabaseFileName);
        log("Failed to load local repository at " + database.path() + ": " + error.what());
        contents.failures.insert_or_assign(repositoryURL, error.what());
        co_return;
    }
    const URL baseFolder = repositoryBaseFolder(repositoryURL, hasV0);
    const std::string databasePath = baseFolder.appendingPathComponent(repositoryDatabaseFileName).path();
    // No database yet is a repository without backends; anything else in its way is a failure.
    std::error_code lookup;
    // symlink_status does not follow links, so a dangling link counts as present and reaches the
    // reader, where it fails. Only ENOENT means an empty repository; any other lookup error falls
    // through so the read reports it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(databasePath, lookup)) &&
        lookup == std::errc::no_such_file_or_directory) {
        co_return;
    }
    std::vector<RepositoryWebappDefinition> entries;
    try {
        // The database is read through the service, at the path derived above, not by opening it
        // here.
        entries = co_await WebappRepositoryReader::loadDefinitionsViaXPC(databasePath);
    } catch (const std::exception& error) {
        log("Failed to load local repository at " + databasePath + ": " + error.what());
        contents.failures.insert_or_assign(repositoryURL, error.what());
        co_return;
    }
    addDefinitions(entries, baseFolder, RepositorySource::local(), repositoryURL, log, contents);
}

void BackendCatalogue::addDefinitions(const std::vector<RepositoryWebappDefinition>& entries, const URL& baseFolder,
                                      const RepositorySource& source, const URL& repositoryURL, const Log& log,
                                      Contents& contents) {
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
        // For a file base, an absolute package path is used as written, and a relative one is
        // joined as text to the base folder path. For example, "pkg/app.zip" under "<repo>/v0"
        // becomes "<repo>/v0/pkg/app.zip", with no normalization.
        if (baseFolder.isFileURL()) {
            const std::string path = entry.packageRelativePath.starts_with("/")
                                         ? entry.packageRelativePath
                                         : baseFolder.path() + "/" + entry.packageRelativePath;
            packageURL = URL::fileURL(path, false);
        } else {
            // For remote bases, the path is resolved as a URL reference; one that does not parse
            // skips the entry.
            packageURL = resolvedURL(baseFolder, entry.packageRelativePath);
        }
        if (!packageURL) {
            log("Invalid package path " + entry.packageRelativePath + " for " + entry.identifier);
            continue;
        }
        std::string identifier = entry.identifier;
        if (source.sourceCase() == RepositorySource::Case::local) {
            // Example: identifier "notes" with a local UUID starting "1A2B3C4D" becomes
            // "notes.L1A2B3C4D", so it does not share the map key of a remote "notes". The
            // identifier check above ran before this suffix was added.
            identifier += ".L" + localBackendUUID().substr(0, 8);
        }
        BackendDefinition definition{identifier,         entry.displayName,   entry.description,
                                     entry.version,      *packageURL,         entry.buildCommands,
                                     entry.runCommand,   entry.addedAt};
        // Both maps are keyed by the final identifier, so a repeat later in this list or in a
        // later repository replaces the earlier entry in both.
        contents.definitions.insert_or_assign(identifier, std::move(definition));
        contents.sources.insert_or_assign(identifier, source);
    }
}

} // namespace wendar
