/*
 * Wraps libsecret's asynchronous password calls as awaitable tasks over one schema keyed by
 * "service" and "account" string attributes. Each method gives awaitCall a starter, which issues
 * the libsecret call with callFinished as its callback and a heap PendingCall as its data, and a
 * finish function that turns the GAsyncResult into a Keychain::Result. callFinished takes back the
 * PendingCall, runs finish and resumes the waiting task. Every GError goes through failure(),
 * which maps its domain to a status. update first searches for the item to recover its label, then
 * stores under the same attributes again.
 */
#include "platform/keychain/Keychain.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendar {

namespace {

// Both attributes are strings, and the entry with a null name ends the attribute list. With
// SECRET_SCHEMA_NONE, lookups match the schema name as well as the attributes.
const SecretSchema* genericPasswordSchema() {
    // The function-local static is built once, so every call passes the same schema address.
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

// Takes ownership of a non-null GError and frees it on return. A locked collection maps to
// interactionNotAllowed, any D-Bus or GIO error to notAvailable, and everything else to
// internalError. An empty or null message leaves message unset.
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

// One call in flight: the continuation its awaiter waits on, and how the
// call's answer becomes a result. Freed by the callback that finishes it.
struct PendingCall {
    Continuation<Keychain::Result> continuation;
    std::function<Keychain::Result(GAsyncResult*)> finish;
};

// The unique_ptr adopts the PendingCall that awaitCall allocated and frees it after resume
// returns. finish runs before the task resumes, so a finish lambda that captures the task's locals
// by reference (as update's does) still sees them.
void callFinished(GObject*, GAsyncResult* answer, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    call->continuation.resume(call->finish(answer));
}

// Starts a call (start receives the callback's data) and waits for its answer.
auto awaitCall(std::function<void(gpointer)> start, std::function<Keychain::Result(GAsyncResult*)> finish) {
    // start receives the new PendingCall's address as the callback data. The pending libsecret
    // call carries it until callFinished adopts it.
    return withContinuation<Keychain::Result>(
        [start = std::move(start), finish = std::move(finish)](Continuation<Keychain::Result> continuation) mutable {
            start(new PendingCall{std::move(continuation), std::move(finish)});
        });
}

// A success result is the default Result, with status 0 and no message or data.
Keychain::Result storeFinished(GAsyncResult* answer) {
    GError* error = nullptr;
    secret_password_store_finish(answer, &error);
    return error ? failure(error) : Keychain::Result{};
}

// Copies the bytes into a SecretValue typed application/octet-stream, and releases the holder when
// the task ends. The starter captures the parameters by reference; they live in this coroutine's
// frame.
Task<Keychain::Result> store(std::string service, std::string account, std::string label, std::vector<uint8_t> data) {
    SecretValueHolder value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                             static_cast<gssize>(data.size()), "application/octet-stream"));
    co_return co_await awaitCall(
        [&](gpointer call) {
            secret_password_store_binary(genericPasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                         nullptr, callFinished, call, "service", service.c_str(), "account",
                                         account.c_str(), nullptr);
        },
        storeFinished);
}

} // namespace

// No cancellable is passed. Success with returnData false leaves data unset, which only reports
// that the item exists.
Task<Keychain::Result> Keychain::copyMatching(std::string service, std::string account, bool returnData) {
    co_return co_await awaitCall(
        [&](gpointer call) {
            secret_password_lookup(genericPasswordSchema(), nullptr, callFinished, call, "service", service.c_str(),
                                   "account", account.c_str(), nullptr);
        },
        [returnData](GAsyncResult* answer) {
            GError* error = nullptr;
            // A null value without an error means nothing matched, which becomes itemNotFound
            // rather than a failure.
            SecretValueHolder value(secret_password_lookup_binary_finish(answer, &error));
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
                // The bytes belong to the SecretValue, so they are copied out before the holder
                // releases it; a 5-byte secret gives data of length 5.
                const gchar* bytes = secret_value_get(value.get(), &length);
                result.data = std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(bytes),
                                                   reinterpret_cast<const uint8_t*>(bytes) + length);
            }
            return result;
        });
}

// store replaces the secret of an item with the same attributes, so add on an existing pair
// updates that item instead of failing.
Task<Keychain::Result> Keychain::add(std::string service, std::string account, std::string label,
                                     std::vector<uint8_t> data) {
    co_return co_await store(std::move(service), std::move(account), std::move(label), std::move(data));
}

// The Secret Service replaces the secret of an item with the same attributes;
// the label passed along is the one the item was created with.
Task<Keychain::Result> Keychain::update(std::string service, std::string account, std::vector<uint8_t> data) {
    // Only the search's finish sets this, and only on success, so the dereference before store is
    // reached only when it holds a label.
    std::optional<std::string> existingLabel;
    Result found = co_await awaitCall(
        [&](gpointer call) {
            // Without SECRET_SEARCH_ALL the search yields at most one item, and without
            // SECRET_SEARCH_LOAD_SECRETS it reads labels without loading secrets.
            secret_password_search(genericPasswordSchema(), SECRET_SEARCH_NONE, nullptr, callFinished, call, "service",
                                   service.c_str(), "account", account.c_str(), nullptr);
        },
        [&existingLabel](GAsyncResult* answer) {
            GError* error = nullptr;
            GList* items = secret_password_search_finish(answer, &error);
            if (error) {
                return failure(error);
            }
            if (!items) {
                return Result{itemNotFound, std::nullopt, std::nullopt};
            }
            // Only the first item's label is used; a null label becomes an empty string. The label
            // and the list with its items are freed here.
            gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(items->data));
            existingLabel = label ? label : "";
            g_free(label);
            g_list_free_full(items, g_object_unref);
            return Result{};
        });
    // When no item matches, itemNotFound is returned here and nothing is stored.
    if (found.status != success) {
        co_return found;
    }
    co_return co_await store(std::move(service), std::move(account), std::move(*existingLabel), std::move(data));
}

// clear deletes every item matching both attributes.
Task<Keychain::Result> Keychain::remove(std::string service, std::string account) {
    co_return co_await awaitCall(
        [&](gpointer call) {
            secret_password_clear(genericPasswordSchema(), nullptr, callFinished, call, "service", service.c_str(),
                                  "account", account.c_str(), nullptr);
        },
        [](GAsyncResult* answer) {
            GError* error = nullptr;
            const gboolean removed = secret_password_clear_finish(answer, &error);
            // The error is checked first, because a failed call also returns FALSE and would
            // otherwise read as itemNotFound.
            if (error) {
                return failure(error);
            }
            return removed ? Result{} : Result{itemNotFound, std::nullopt, std::nullopt};
        });
}

} // namespace wendar
