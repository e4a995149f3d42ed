#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace wendar {

// A failure of the keyring; what() is the text a user reads: the Secret
// Service's own message, or "Keychain error (<code>)" when it gave none.
class KeyringError : public std::runtime_error {
public:
    KeyringError(int32_t status, const std::string& message);
    int32_t status() const { return status_; }

private:
    int32_t status_;
};

// Generic passwords in the user's keyring (the Secret Service over D-Bus,
// through libsecret), one secret per pair of service and account texts.
// Synchronous; call from the main queue.
class SecretServiceKeyring {
public:
    // None when no item matches.
    static std::optional<std::string> password(const std::string& service, const std::string& account);
    // Creates the item with this label, or replaces the secret of the existing one.
    static void savePassword(const std::string& password, const std::string& service, const std::string& account,
                             const std::string& label);
    // A missing item is no failure.
    static void deletePassword(const std::string& service, const std::string& account);
};

} // namespace wendar
