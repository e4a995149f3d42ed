#pragma once

#include "app/session/SavedServer.h"
#include "platform/dispatch/Task.h"

#include <optional>
#include <string>

namespace wendar {

// What the selection window needs of the keyring item of a saved server's
// password. Each failure is thrown as an exception whose what() is the text a
// user reads. Main queue only; each call is a task that waits on the keyring
// without blocking the main queue. A task may be awaited after its caller has
// gone, but not after the access object has.
class ServerPasswordAccess {
public:
    virtual ~ServerPasswordAccess() = default;
    // The stored password; none when the keyring holds no item for the server.
    virtual Task<std::optional<std::string>> password(SavedServer server) = 0;
    virtual Task<void> savePassword(std::string password, SavedServer server) = 0;
    // A missing item is no failure.
    virtual Task<void> deletePassword(SavedServer server) = 0;
    // The stored password of `from` becomes that of `to`, the same server after
    // an edit that changed what its item is found by. Written anew before the
    // old copy goes; a failure leaves it where it was. Nothing stored is no failure.
    virtual Task<void> movePassword(SavedServer from, SavedServer to) = 0;
};

} // namespace wendar
