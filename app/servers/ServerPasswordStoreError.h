#pragma once

#include "platform/errors/Error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

// A failure of the keyring under a saved server's password. what() is the
// keyring's own message for the failure when it gave one, else
// "Keyring error (<status>)"; text() is keychain(status: <status>).
class ServerPasswordStoreError : public Error {
public:
    ServerPasswordStoreError(int32_t status, std::optional<std::string> keychainMessage);

    // The one case: the keychain answered with status.
    int32_t keychain() const { return status_; }

    const char* what() const noexcept override { return description_.c_str(); }
    std::string text() const override;

private:
    int32_t status_;
    std::string description_;
};

} // namespace wendar
