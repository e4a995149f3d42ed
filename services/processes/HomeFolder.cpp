/*
 * Finds the user's home folder in the password database, for the real user id or for a named user,
 * and expands a leading tilde in a path with $HOME or those lookups. Both lookups use the
 * reentrant getpw*_r calls with a scratch buffer sized by bufferSize, and both pass their result
 * through homeOf.
 */
#include "services/processes/HomeFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace wendar {

namespace {

// A null entry, meaning no such user, and an empty home field both give nullopt.
std::optional<std::string> homeOf(const passwd* entry) {
    if (!entry || !entry->pw_dir || !entry->pw_dir[0]) {
        return std::nullopt;
    }
    return std::string(entry->pw_dir);
}

long bufferSize() {
    // sysconf gives -1 when the system sets no limit, and 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return size > 0 ? size : 16384;
}

} // namespace

std::optional<std::string> HomeFolder::fromPasswordDatabase() {
    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buffer(static_cast<size_t>(bufferSize()));
    // A nonzero result is a lookup error. Zero with no matching entry leaves found null, which
    // homeOf turns into nullopt.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0) {
        return std::nullopt;
    }
    return homeOf(found);
}

std::string HomeFolder::expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') {
        return path;
    }
    auto slash = path.find('/');
    // Worked cases: "~bob/x" has slash 4, so name is "bob"; "~" has no slash and "~/a" has slash
    // 1, so both give an empty name.
    std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> home;
    if (name.empty()) {
        const char* environmentHome = std::getenv("HOME");
        // An empty $HOME counts as unset.
        home = environmentHome && *environmentHome ? std::optional<std::string>(environmentHome)
                                                   : fromPasswordDatabase();
    } else {
        passwd entry;
        passwd* found = nullptr;
        std::vector<char> buffer(static_cast<size_t>(bufferSize()));
        if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0) {
            home = homeOf(found);
        }
    }
    if (!home) {
        return path;
    }
    // "~/" on a home of "/" must not give "//".
    std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    // The path "~" alone has an empty rest, so a home of "/" gives "/".
    if (*home == "/" && !rest.empty()) {
        return rest;
    }
    return *home + rest;
}

} // namespace wendar
