#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace wendar {

// A failure of the keyring under a saved server's password. Its text is the
// keyring's own message for the failure when it gave one, else
// "Keychain error (<status>)".
class ServerPasswordStoreError : public std::runtime_error {
public:
    ServerPasswordStoreError(int32_t status, std::optional<std::string> keychainMessage);

    // The one case: the keychain answered with status.
    int32_t keychain() const { return status_; }

private:
    int32_t status_;
};

} // namespace wendar
