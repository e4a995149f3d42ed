/*
 * Builds a keyring failure: what() is the keyring's message when it is non-empty, else a generic
 * text with the status; text() always carries the numeric status.
 */
#include "app/servers/ServerPasswordStoreError.h"

namespace wendar {

ServerPasswordStoreError::ServerPasswordStoreError(int32_t status, std::optional<std::string> keychainMessage)
    : status_(status),
      description_(keychainMessage && !keychainMessage->empty() ? *keychainMessage
                                                                : "Keyring error (" + std::to_string(status) + ")") {}

std::string ServerPasswordStoreError::text() const { return "keychain(status: " + std::to_string(status_) + ")"; }

} // namespace wendar
