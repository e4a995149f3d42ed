#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace wendar {

// Extra values that travel with a notification.
using NotificationUserInfo = std::map<std::string, std::any>;

struct Notification {
    std::string name;
    // The object the notification is about, compared by address only; nullptr for none.
    const void* object = nullptr;
    std::optional<NotificationUserInfo> userInfo;
};

// Names one registration of addObserver; pass it to removeObserver.
class NotificationObserverToken {
public:
    NotificationObserverToken() = default;
    bool isValid() const { return id_ != 0; }
    bool operator==(const NotificationObserverToken&) const = default;

private:
    friend class NotificationCenter;
    explicit NotificationObserverToken(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;
};

// Broadcasts named notifications to the observers registered for that name.
//
// Observers run on the main queue. A post made on the main queue delivers to
// every matching observer before post returns; a post from any other thread
// schedules the delivery on the main queue and returns at once. Either way the
// observers are the ones registered when post was called, called in the order
// they were added, and each is skipped if it has been removed by the time its
// turn comes, so a callback may remove itself or others, add observers or post
// again. Once removeObserver has returned on the main queue the callback is never
// called again (removed from another thread, a call that has already started may
// still be running).
//
// Thread-safe: add, remove and post may be called from any thread. Callbacks are
// called without any lock held.
class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;

    // The application's shared centre; never destroyed.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls callback for every notification of this name whose object is `object`;
    // for every notification of the name when object is nullptr.
    NotificationObserverToken addObserver(std::string name, const void* object, Callback callback);
    // Unknown or already removed tokens are ignored.
    void removeObserver(NotificationObserverToken token);

    // How many observers are registered for the name (a registration that was
    // never removed is a leak: tests count them).
    size_t observerCount(const std::string& name) const;

    void post(std::string name, const void* object = nullptr,
              std::optional<NotificationUserInfo> userInfo = std::nullopt);

private:
    struct Observer;
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace wendar
