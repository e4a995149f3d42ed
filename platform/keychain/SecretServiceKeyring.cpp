/*
 * Blocking counterpart of the keychain calls, using the same schema name and attributes, and
 * storing secrets as text. Each call runs libsecret's synchronous function on the calling thread
 * and turns any GError into a thrown KeyringError. Its status is the GError's own code, not one of
 * Keychain's status constants.
 */
#include "platform/keychain/SecretServiceKeyring.h"

#include <libsecret/secret.h>

#include <memory>

namespace wendar {

namespace {

const SecretSchema* genericPasswordSchema() {
    static const SecretSchema schema = {
        "dev.zorvane.Wendar.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// The unique_ptr frees the error while the stack unwinds, after KeyringError has copied its code
// and message.
[[noreturn]] void throwError(GError* error) {
    std::unique_ptr<GError, decltype(&g_error_free)> owned(error, &g_error_free);
    throw KeyringError(error->code, error->message ? error->message : "");
}

} // namespace

// An empty message becomes, for example, "Keychain error (2)" for status 2.
KeyringError::KeyringError(int32_t status, const std::string& message)
    : std::runtime_error(message.empty() ? "Keychain error (" + std::to_string(status) + ")" : message),
      status_(status) {}

std::optional<std::string> SecretServiceKeyring::password(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // A null result with no error means no item matched.
    gchar* secret = secret_password_lookup_sync(genericPasswordSchema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    if (error) {
        throwError(error);
    }
    if (!secret) {
        return std::nullopt;
    }
    // The text is copied before libsecret's buffer is released. A secret that is not valid UTF-8
    // is reported as no password.
    std::string text(secret);
    secret_password_free(secret);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::nullopt;
    }
    return text;
}

void SecretServiceKeyring::savePassword(const std::string& password, const std::string& service,
                                        const std::string& account, const std::string& label) {
    GError* error = nullptr;
    secret_password_store_sync(genericPasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                               nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        throwError(error);
    }
}

void SecretServiceKeyring::deletePassword(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // A clear that matched nothing returns FALSE without an error, so only a real error throws.
    secret_password_clear_sync(genericPasswordSchema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) {
        throwError(error);
    }
}

} // namespace wendar
