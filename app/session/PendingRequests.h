#pragma once

#include "app/session/BrowserSessionError.h"
#include "platform/dispatch/Task.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <utility>

namespace wendar {

// Requests sent to a peer and not answered yet: each one an id and the
// continuation of the task that waits for the reply.
//
// Every registered continuation is resumed exactly once: by its reply (resume),
// by a failure (fail), by failAll when the link ends, or, failing all of those,
// when the table itself goes (with connectionClosed, as when the link closes).
// Main queue only.
template <typename T> class PendingRequests {
public:
    PendingRequests() = default;
    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;
    ~PendingRequests() { failAll(); }

    // The table's own next id; wraps from 4294967295 to 0.
    uint32_t takeID() { return nextID_++; }

    // Suspends the caller after registering it under id, then calls send (which
    // starts sending the request); registered first, so a reply that comes at
    // once still finds its waiter.
    template <typename Send> auto waitFor(uint32_t id, Send send) {
        return withContinuation<T>([this, id, send = std::move(send)](Continuation<T> waiter) mutable {
            add(id, std::move(waiter));
            send();
        });
    }

    // A second request under an id that is still waiting (the ids went all the
    // way round) fails the first one rather than leaving it waiting for ever.
    void add(uint32_t id, Continuation<T> waiter) {
        if (auto earlier = take(id)) {
            earlier->resumeThrowing(BrowserSessionError::connectionClosed());
        }
        waiters_.emplace(id, std::move(waiter));
    }

    // False when no request waits under id (an unknown or already answered reply).
    template <typename U = T>
    requires(!std::is_void_v<U>) bool resume(uint32_t id, U value) {
        auto waiter = take(id);
        if (waiter) {
            waiter->resume(std::move(value));
        }
        return waiter.has_value();
    }
    template <typename U = T>
    requires std::is_void_v<U>
    bool resume(uint32_t id) {
        auto waiter = take(id);
        if (waiter) {
            waiter->resume();
        }
        return waiter.has_value();
    }
    bool fail(uint32_t id, std::exception_ptr error) {
        auto waiter = take(id);
        if (waiter) {
            waiter->resumeThrowing(std::move(error));
        }
        return waiter.has_value();
    }
    template <typename E> bool fail(uint32_t id, E error) {
        return fail(id, std::make_exception_ptr(std::move(error)));
    }

    // Fails every waiting request (the link ended: nothing will answer them).
    // The table is emptied first, so a waiter that sends again starts afresh.
    void
    failAll(std::exception_ptr error = std::make_exception_ptr(BrowserSessionError::connectionClosed())) {
        auto waiters = std::exchange(waiters_, {});
        for (auto& [id, waiter] : waiters) {
            waiter.resumeThrowing(error);
        }
    }

    size_t size() const { return waiters_.size(); }
    bool empty() const { return waiters_.empty(); }
    bool contains(uint32_t id) const { return waiters_.contains(id); }

private:
    std::optional<Continuation<T>> take(uint32_t id) {
        auto entry = waiters_.extract(id);
        if (entry.empty()) {
            return std::nullopt;
        }
        return std::move(entry.mapped());
    }

    uint32_t nextID_ = 1;
    std::map<uint32_t, Continuation<T>> waiters_;
};

} // namespace wendar
