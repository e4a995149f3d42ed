#pragma once

#include "platform/dispatch/Task.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// Generic passwords in the user's keyring: one secret per pair of service and
// account texts, stored by the Secret Service (libsecret) in its default
// collection, never in a plain file.
//
// Each call answers with a status in the keychain's manner: success (0),
// itemNotFound when nothing matches, or a failure status with the store's own
// message. Each call talks to the store without blocking: it is a task that
// resumes on the main queue once the store has answered. Main queue only.
class Keychain {
public:
    static constexpr int32_t success = 0;
    static constexpr int32_t itemNotFound = -25300;
    // No Secret Service to talk to (no session bus, or no keyring daemon on it).
    static constexpr int32_t notAvailable = -25291;
    // The collection is locked and may not be unlocked without the user.
    static constexpr int32_t interactionNotAllowed = -25308;
    // Any other failure of the store.
    static constexpr int32_t internalError = -26276;

    struct Result {
        int32_t status = success;
        // The store's own text for a failure, when it gave one.
        std::optional<std::string> message;
        // The secret (copyMatching with returnData).
        std::optional<std::vector<uint8_t>> data;
    };

    static Task<Result> copyMatching(std::string service, std::string account, bool returnData);
    // Creates the item; label names it in the keyring's own user interface.
    static Task<Result> add(std::string service, std::string account, std::string label, std::vector<uint8_t> data);
    // Replaces the secret of the matching item; itemNotFound when there is none.
    static Task<Result> update(std::string service, std::string account, std::vector<uint8_t> data);
    // Deletes the matching items; itemNotFound when there was none.
    static Task<Result> remove(std::string service, std::string account);
};

} // namespace wendar
