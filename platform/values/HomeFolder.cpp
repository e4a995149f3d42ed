/*
 * Finds the home and cache folders from the environment or the password database, and expands a
 * leading tilde in user-typed paths.
 */
#include "platform/values/HomeFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace wendar {

namespace {

// The home folder of a password database entry; empty when there is none.
std::string homeOf(const char* name) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to report, hence the fallback size.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A null name looks up the real user id; any error, a buffer too small among them, gives an
    // empty result.
    const int error = name ? getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                           : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || !found || !found->pw_dir) {
        return {};
    }
    return found->pw_dir;
}

} // namespace

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return home;
    }
    return passwordDatabaseHomeDirectory().value_or("/");
}

std::string userCacheDirectory() {
    // A relative XDG_CACHE_HOME is ignored.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        return cache;
    }
    return homeDirectory() + "/.cache";
}

std::optional<std::string> passwordDatabaseHomeDirectory() {
    std::string home = homeOf(nullptr);
    if (home.empty()) {
        return std::nullopt;
    }
    return home;
}

std::string expandingTildeInPath(std::string_view path) {
    if (path.empty() || path.front() != '~') {
        return std::string(path);
    }
    const size_t slash = path.find('/');
    // "~bob/x" gives name "bob" and rest "/x"; a bare "~" gives an empty name and an empty rest.
    const std::string_view name =
        path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    std::string home = name.empty() ? homeDirectory() : homeOf(std::string(name).c_str());
    if (home.empty()) {
        // Only a named user can come back empty here, since homeDirectory falls back to "/".
        return std::string(path);
    }
    // "~/x" with a home of "/" must not become "//x".
    if (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    // With home "/", "~/x" becomes "/x" and a bare "~" stays "/".
    if (home == "/" && !rest.empty()) {
        return std::string(rest);
    }
    return home + std::string(rest);
}

} // namespace wendar
