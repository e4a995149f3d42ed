#pragma once

#include "app/session/BrowserSessionBackendDefinition.h"
#include "app/session/BrowserSessionRepositorySource.h"
#include "platform/dispatch/Task.h"
#include "platform/values/URL.h"
#include "shared/KestroProcessesClient.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wendar {

struct RepositoryWebappDefinition;

// The backend catalogue of a session: the repositories it reads (remote ones
// over HTTP, the local one through the processes service) and the backend
// definitions read from their web-app databases, each with the repository it
// came from, and why a repository could not be read.
//
// Main queue only.
class BackendCatalogue {
public:
    using BackendDefinition = BrowserSessionBackendDefinition;
    using RepositorySource = BrowserSessionRepositorySource;
    using Log = std::function<void(const std::string&)>;

    static constexpr const char* repositoryDatabaseFileName = "webapps.db";
    // The most a repository database download may hold.
    static constexpr size_t maximumRepositoryDatabaseBytes = size_t(64) << 20;

    // What one read of the repositories gave.
    struct Contents {
        std::map<std::string, BackendDefinition> definitions;
        std::map<std::string, RepositorySource> sources;
        std::unordered_map<URL, std::string> failures; // repository → why it could not be read
    };

    // Reads every repository in order (a later definition of an identifier wins).
    // A repository that cannot be read is logged, named in failures and adds
    // nothing; a local repository without a database is merely empty; definitions whose identifier is not plain, whose commands
    // would end an agent command line early, or whose package path does not
    // resolve are logged and skipped. Local identifiers get the suffix
    // ".L<first 8 of localBackendUUID>".
    static Task<Contents> read(std::vector<URL> repositoryURLs, KestroProcessesClient processes, Log log);

    // The folder that holds a repository's webapps.db and against which its package
    // paths resolve: <repository>/v0/, or the repository itself for a local one
    // whose backends folder has no "v0".
    static URL repositoryBaseFolder(const URL& repositoryURL, bool hasVersionFolder);
    // Where a remote repository's database is kept while it is read: the user's
    // cache folder, private to the user.
    static std::string downloadedRepositoryFolder();
    // The path of a package file below the local backends folder; none outside it.
    static std::optional<std::string> backendsRelativePackagePath(const URL& url);
    // One per user account, kept in the defaults under "LocalBackendUUID".
    static std::string localBackendUUID();
    // A name that may travel in an agent command line: letters, digits, ".", "_"
    // and "-", not starting with "." or "-", at most 200 bytes.
    static bool isPlainBackendIdentifier(std::string_view identifier);

    // --- What the session keeps
    const std::vector<URL>& repositoryURLs() const { return repositoryURLs_; }
    // New repositories: what was read of the old ones is forgotten.
    void setRepositoryURLs(std::vector<URL> urls);
    // Takes the result of a read.
    void apply(Contents contents);
    const std::map<std::string, BackendDefinition>& definitions() const { return contents_.definitions; }
    const std::map<std::string, RepositorySource>& sources() const { return contents_.sources; }
    // Of the last read, by repository.
    const std::unordered_map<URL, std::string>& failures() const { return contents_.failures; }
    bool isLoaded() const { return loaded_; }

private:
    static Task<void> readRemoteRepository(URL repositoryURL, const Log& log, Contents& contents);
    static Task<void> readLocalRepository(URL repositoryURL, const KestroProcessesClient& processes, const Log& log,
                                          Contents& contents);
    static void addDefinitions(const std::vector<RepositoryWebappDefinition>& entries, const URL& baseFolder,
                               const RepositorySource& source, const URL& repositoryURL, const Log& log,
                               Contents& contents);

    std::vector<URL> repositoryURLs_;
    Contents contents_;
    bool loaded_ = false;
};

} // namespace wendar
