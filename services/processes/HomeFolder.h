#pragma once

#include <optional>
#include <string>

namespace wendar {

// The two ways in which the processes service finds the user's home folder.
class HomeFolder {
public:
    // The home-folder field of the password database entry of the real user
    // id; nullopt without an entry or with an empty field. Looked up anew on
    // every call.
    static std::optional<std::string> fromPasswordDatabase();

    // Tilde expansion of a path: "~" and "~/..." take the user's home folder
    // ($HOME, else the password database), "~name/..." that user's; anything
    // else, and "~name" of an unknown user, stays as it is.
    static std::string expandTilde(const std::string& path);
};

} // namespace wendar
