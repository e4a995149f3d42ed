#pragma once

#include "platform/defaults/UserDefaults.h"
#include "platform/values/URL.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendar {

// Where the catalogue of backends comes from: the repository list as the user
// edited it and the local-backends switch, both kept in the standard user
// defaults, and the resolved list of repository URLs that every session uses.
//
// Main queue only, without locks; the one instance is made on first use (thread
// safe) and lives until the process ends. It holds nothing but its constants:
// every read goes to the defaults. Changes post BackendRepositoriesDidChangeNotification
// (and, for the switch, LocalBackendsEnabledDidChangeNotification first) on the
// default notification centre, with no object, after the new value is stored.
class BackendRepositorySettings final {
public:
    static constexpr const char* BackendRepositoriesDidChangeNotification =
        "BackendRepositoriesDidChangeNotification";
    static constexpr const char* LocalBackendsEnabledDidChangeNotification =
        "LocalBackendsEnabledDidChangeNotification";

    // The default remote backend repository, built into the program. A repository
    // is named by the folder above its "v0" layout: the sessions look for
    // <repository>/v0/webapps.db.
    static constexpr const char* defaultRemoteRepositoryAddress = "https://backends.wendar.dev";

    static BackendRepositorySettings& shared();

    UserDefaults& defaults;
    const std::string repositoriesKey = "BackendRepositoryURLs";
    const std::string localBackendsEnabledKey = "LocalBackendsEnabled";

    // The stored list when it is an array of texts (an empty one included),
    // else the texts of defaultRepositoryURLs(), which may create the local folder.
    std::vector<std::string> storedRepositoryStrings();
    // Stores the texts that give a URL, as absolute strings without repeats, and
    // posts BackendRepositoriesDidChangeNotification (also when nothing changed).
    void saveRepositoryStrings(const std::vector<std::string>& texts);
    // Stores the default list's texts and posts BackendRepositoriesDidChangeNotification.
    void restoreDefaultRepositories();
    // Stores the switch, then posts LocalBackendsEnabledDidChangeNotification and
    // BackendRepositoriesDidChangeNotification. The stored list is left alone.
    void setLocalBackendsEnabled(bool enabled);

    // The default remote repository, followed by the local folder while the switch
    // is on and the folder can be prepared.
    std::vector<URL> defaultRepositoryURLs();
    // <home>/Library/dev.zorvane.Wendar/backends/, created with its "v0" folder
    // and every missing folder above it; none (after a log line) when that fails.
    std::optional<URL> localRepositoryURL();
    // The repositories the sessions use: the stored (or default) texts through the
    // entry rule, file URLs dropped while the switch is off, repeats dropped.
    std::vector<URL> resolvedRepositoryURLs();

    // The entry rule: one text gives at most one URL. Trimmed of white space and
    // line breaks (blank: none); a text with "://" is parsed as it is; otherwise a
    // leading "~" is expanded and a text then starting with "/" is that path's file
    // URL; anything else is parsed as written (a relative URL). Unparseable: none.
    static std::optional<URL> repositoryURL(std::string_view entry);

    BackendRepositorySettings(const BackendRepositorySettings&) = delete;
    BackendRepositorySettings& operator=(const BackendRepositorySettings&) = delete;

private:
    BackendRepositorySettings();
    bool localBackendsEnabled() const;
};

} // namespace wendar
