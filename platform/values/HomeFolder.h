#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendar {

// The current user's home folder: $HOME when it is set and not empty (so that
// tests and sandboxes can move it), else the password database entry of the real
// user id; "/" when neither gives one.
std::string homeDirectory();

// The home-folder field of the password database entry of the real user id,
// looked up anew on every call; none without an entry or with an empty field.
std::optional<std::string> passwordDatabaseHomeDirectory();

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else
// <home>/.cache. Read anew on every call.
std::string userCacheDirectory();

// Expands a leading "~" (the current user's home folder) or "~name" (that user's
// home folder) the way paths typed by the user are read. A text that does not
// begin with "~", or names an unknown user, comes back unchanged.
std::string expandingTildeInPath(std::string_view path);

} // namespace wendar
