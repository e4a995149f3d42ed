/*
 * Stores each saved server's password as one keyring item, through the Keychain helpers. Each
 * public operation first awaits a KeyringTurn, so operations reach the keyring one at a time in
 * the order they asked. It then builds its Query from the server's id and account. itemExists,
 * writeItem and removeItem run inside a turn their caller already holds, and fail turns any status
 * they do not expect into a thrown ServerPasswordStoreError. The turn is released when the
 * operation's KeyringTurn is destroyed, and that also happens when a failure is thrown out of the
 * coroutine.
 */
#include "app/servers/ServerPasswordStore.h"

#include "platform/keychain/Keychain.h"

#include <glib.h>

#include <coroutine>
#include <deque>
#include <utility>

namespace wendar {

namespace {

const char* const itemLabel = "Wendar Server Password";

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

[[noreturn]] void fail(const Keychain::Result& result) { throw ServerPasswordStoreError(result.status, result.message); }

// The one keyring operation that may talk to the keyring; the others wait for
// their turn in the order they asked. Held for the length of an operation.
class KeyringTurn {
public:
    struct Waiter {
        // When nobody holds the turn, this takes it without suspending. Setting busy here, before
        // any suspension, means a second operation that starts at once sees the turn as held and
        // queues.
        bool await_ready() const noexcept {
            if (busy) {
                return false;
            }
            busy = true;
            return true;
        }
        // Waiters queue in arrival order; the holder's KeyringTurn destructor resumes the one at
        // the front.
        void await_suspend(std::coroutine_handle<> waiting) const { queue.push_back(waiting); }
        KeyringTurn await_resume() const noexcept { return KeyringTurn(); }
    };
    static Waiter wait() { return {}; }

    // Moving clears held_ in the source, so only one object ever releases or hands on the turn.
    KeyringTurn(KeyringTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    KeyringTurn(const KeyringTurn&) = delete;
    KeyringTurn& operator=(const KeyringTurn&) = delete;
    ~KeyringTurn() {
        // A moved-from turn releases nothing.
        if (!held_) {
            return;
        }
        if (queue.empty()) {
            busy = false;
            return;
        }
        // The turn passes straight on: busy stays set for the next operation.
        std::coroutine_handle<> next = queue.front();
        queue.pop_front();
        // The next operation is resumed later from the main queue, not inline, so it does not run
        // inside the destructor of the operation that is finishing.
        DispatchQueue::main().async([next] { next.resume(); });
    }

private:
    KeyringTurn() = default;
    bool held_ = true;
    // These are static, so all turns share one busy flag and one queue: a single line to the
    // keyring for the whole program.
    static inline bool busy = false;
    static inline std::deque<std::coroutine_handle<>> queue;
};

// Only asks whether the item is there, passing false where password passes true and reads the
// data. Not-found is an answer; any other status that is not success throws.
Task<bool> itemExists(ServerPasswordStore::Query query) {
    Keychain::Result result = co_await Keychain::copyMatching(query.service, query.account, false);
    if (result.status == Keychain::success) {
        co_return true;
    }
    if (result.status == Keychain::itemNotFound) {
        co_return false;
    }
    fail(result);
}

// Updates the item's data, or adds the item; the caller holds the turn.
Task<void> writeItem(ServerPasswordStore::Query query, std::vector<uint8_t> bytes) {
    // Update or add is chosen by a lookup made within the same turn, so no other operation can add
    // or remove the item between the check and the write.
    const bool exists = co_await itemExists(query);
    Keychain::Result result;
    if (exists) {
        result = co_await Keychain::update(query.service, query.account, std::move(bytes));
    } else {
        result = co_await Keychain::add(query.service, query.account, itemLabel, std::move(bytes));
    }
    if (result.status != Keychain::success) {
        fail(result);
    }
}

Task<void> removeItem(ServerPasswordStore::Query query) {
    Keychain::Result result = co_await Keychain::remove(query.service, query.account);
    // A missing item counts as removed, so deleting twice succeeds.
    if (result.status != Keychain::success && result.status != Keychain::itemNotFound) {
        fail(result);
    }
}

} // namespace

ServerPasswordStore::Query ServerPasswordStore::baseQuery(const SavedServer& server, const std::string& account) {
    // There is one service per server id, so two servers with the same account never share an
    // item.
    return Query{"dev.zorvane.savedserver." + server.id.uuidString(), account};
}

std::string ServerPasswordStore::account(const SavedServer& server) {
    // An empty username still counts as present; only a missing one falls back to the hostname.
    return server.username ? *server.username : server.hostname;
}

Task<std::optional<std::string>> ServerPasswordStore::password(SavedServer server) {
    KeyringTurn turn = co_await KeyringTurn::wait();
    const Query query = baseQuery(server, account(server));
    Keychain::Result result = co_await Keychain::copyMatching(query.service, query.account, true);
    if (result.status == Keychain::itemNotFound) {
        co_return std::nullopt;
    }
    if (result.status != Keychain::success) {
        fail(result);
    }
    // A successful read that carries no data is treated like no item.
    if (!result.data) {
        co_return std::nullopt;
    }
    std::string text(result.data->begin(), result.data->end());
    // Bytes that are not valid UTF-8 yield none rather than a string; movePassword copies raw
    // bytes, so it still moves such an item.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        co_return std::nullopt;
    }
    co_return text;
}

Task<bool> ServerPasswordStore::hasPassword(Query query) {
    KeyringTurn turn = co_await KeyringTurn::wait();
    co_return co_await itemExists(std::move(query));
}

Task<void> ServerPasswordStore::savePassword(std::string password, SavedServer server) {
    KeyringTurn turn = co_await KeyringTurn::wait();
    co_await writeItem(baseQuery(server, account(server)), bytesOf(password));
}

Task<void> ServerPasswordStore::deletePassword(SavedServer server) {
    KeyringTurn turn = co_await KeyringTurn::wait();
    co_await removeItem(baseQuery(server, account(server)));
}

Task<void> ServerPasswordStore::movePassword(SavedServer from, SavedServer to) {
    KeyringTurn turn = co_await KeyringTurn::wait();
    const Query former = baseQuery(from, account(from));
    const Query current = baseQuery(to, account(to));
    // When service and account are equal, writing and then removing `former` would delete the very
    // item `to` looks for.
    if (former == current) {
        co_return;
    }
    Keychain::Result stored = co_await Keychain::copyMatching(former.service, former.account, true);
    if (stored.status == Keychain::itemNotFound) {
        co_return;
    }
    if (stored.status != Keychain::success) {
        fail(stored);
    }
    if (!stored.data) {
        co_return;
    }
    // The bytes as stored: whatever the item held moves, text or not.
    co_await writeItem(current, std::move(*stored.data));
    co_await removeItem(former);
}

} // namespace wendar
