#include "app/servers/ServerPasswordStoreError.h"

namespace wendar {

namespace {
std::string describe(int32_t status, const std::optional<std::string>& keychainMessage) {
    if (keychainMessage && !keychainMessage->empty()) {
        return *keychainMessage;
    }
    return "Keychain error (" + std::to_string(status) + ")";
}
} // namespace

ServerPasswordStoreError::ServerPasswordStoreError(int32_t status, std::optional<std::string> keychainMessage)
    : std::runtime_error(describe(status, keychainMessage)), status_(status) {}

} // namespace wendar
