#pragma once

#include "app/session/SavedServer.h"

#include <optional>
#include <string>

namespace wendar {

// What the selection window needs of the keyring item of a saved server's
// password. Each failure is thrown as an exception whose what() is the text a
// user reads. Main queue only; calls are synchronous.
class ServerPasswordAccess {
public:
    virtual ~ServerPasswordAccess() = default;
    // The stored password; none when the keyring holds no item for the server.
    virtual std::optional<std::string> password(const SavedServer& server) = 0;
    virtual void savePassword(const std::string& password, const SavedServer& server) = 0;
    // A missing item is no failure.
    virtual void deletePassword(const SavedServer& server) = 0;
};

} // namespace wendar
