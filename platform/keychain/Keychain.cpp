#include "platform/keychain/Keychain.h"

#include <gio/gio.h>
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
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHolder = std::unique_ptr<GError, ErrorDeleter>;

struct SecretValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValueHolder = std::unique_ptr<SecretValue, SecretValueDeleter>;

Keychain::Result failure(GError* raw) {
    ErrorHolder error(raw);
    Keychain::Result result;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        result.status = Keychain::interactionNotAllowed;
    } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
        result.status = Keychain::notAvailable;
    } else {
        result.status = Keychain::internalError;
    }
    if (error->message && *error->message) {
        result.message = error->message;
    }
    return result;
}

Keychain::Result store(const std::string& service, const std::string& account, const std::string& label,
                       const std::vector<uint8_t>& data) {
    SecretValueHolder value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                             static_cast<gssize>(data.size()), "application/octet-stream"));
    GError* error = nullptr;
    secret_password_store_binary_sync(genericPasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                      nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    return error ? failure(error) : Keychain::Result{};
}

} // namespace

Keychain::Result Keychain::copyMatching(const std::string& service, const std::string& account, bool returnData) {
    GError* error = nullptr;
    SecretValueHolder value(secret_password_lookup_binary_sync(genericPasswordSchema(), nullptr, &error, "service",
                                                               service.c_str(), "account", account.c_str(), nullptr));
    if (error) {
        return failure(error);
    }
    Result result;
    if (!value) {
        result.status = itemNotFound;
        return result;
    }
    if (returnData) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        result.data = std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(bytes),
                                           reinterpret_cast<const uint8_t*>(bytes) + length);
    }
    return result;
}

Keychain::Result Keychain::add(const std::string& service, const std::string& account, const std::string& label,
                               const std::vector<uint8_t>& data) {
    return store(service, account, label, data);
}

// The Secret Service replaces the secret of an item with the same attributes;
// the label passed along is the one the item was created with.
Keychain::Result Keychain::update(const std::string& service, const std::string& account,
                                  const std::vector<uint8_t>& data) {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(genericPasswordSchema(), SECRET_SEARCH_NONE, nullptr, &error, "service",
                                               service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        return failure(error);
    }
    if (!items) {
        return Result{itemNotFound, std::nullopt, std::nullopt};
    }
    gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(items->data));
    const std::string existingLabel = label ? label : "";
    g_free(label);
    g_list_free_full(items, g_object_unref);
    return store(service, account, existingLabel, data);
}

Keychain::Result Keychain::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(genericPasswordSchema(), nullptr, &error, "service", service.c_str(),
                                                  "account", account.c_str(), nullptr);
    if (error) {
        return failure(error);
    }
    return removed ? Result{} : Result{itemNotFound, std::nullopt, std::nullopt};
}

} // namespace wendar
