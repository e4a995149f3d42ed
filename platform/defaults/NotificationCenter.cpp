/*
 * Registers callbacks by notification name and an optional sender, and delivers each post on the
 * main dispatch queue. Observers are shared pointers in a mutex-guarded list inside a shared
 * State. post copies the matching observers under the lock and calls them after releasing it: at
 * once when already on the main queue, otherwise later through an async block. The atomic removed
 * flag stops calls to an observer that was removed between that copy and its delivery.
 */
#include "platform/defaults/NotificationCenter.h"

#include "platform/dispatch/DispatchQueue.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace wendar {

struct NotificationCenter::Observer {
    std::uint64_t id;
    std::string name;
    const void* object;
    Callback callback;
    // Atomic because removal and the destructor set it under the lock, while queued deliveries
    // read it without the lock.
    std::atomic<bool> removed{false};
};

struct NotificationCenter::State {
    std::mutex mutex;
    std::uint64_t nextID = 1;
    std::vector<std::shared_ptr<Observer>> observers;
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: deliveries queued at exit may still look at it.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() {
    // Deliveries already queued hold the observers themselves; mark them removed so
    // nothing is called on behalf of a centre that is gone.
    std::lock_guard lock(state_->mutex);
    for (const auto& observer : state_->observers) {
        observer->removed = true;
    }
    state_->observers.clear();
}

NotificationObserverToken NotificationCenter::addObserver(std::string name, const void* object,
                                                          Callback callback) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->callback = std::move(callback);
    std::lock_guard lock(state_->mutex);
    // The id is drawn under the lock, so concurrent adds get distinct ids and each token names
    // exactly one observer.
    observer->id = state_->nextID++;
    state_->observers.push_back(observer);
    return NotificationObserverToken(observer->id);
}

size_t NotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    size_t count = 0;
    for (const auto& observer : state_->observers) {
        count += observer->name == name ? 1 : 0;
    }
    return count;
}

void NotificationCenter::removeObserver(NotificationObserverToken token) {
    if (!token.isValid()) {
        return;
    }
    std::shared_ptr<Observer> removed;
    {
        std::lock_guard lock(state_->mutex);
        auto& observers = state_->observers;
        for (auto it = observers.begin(); it != observers.end(); ++it) {
            // Ids are unique, so at most one entry matches and the loop stops right after erasing
            // it; an unknown id changes nothing.
            if ((*it)->id == token.id_) {
                removed = *it;
                removed->removed = true;
                observers.erase(it);
                break;
            }
        }
    }
    // `removed` may hold the last reference to the callback; it goes here, outside
    // the lock, in case its captures post or remove in their destructors.
}

void NotificationCenter::post(std::string name, const void* object,
                              std::optional<NotificationUserInfo> userInfo) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& observer : state_->observers) {
            // An observer registered with a null object receives posts from any sender; otherwise
            // the sender pointer must be equal.
            if (observer->name == name && (!observer->object || observer->object == object)) {
                matching.push_back(observer);
            }
        }
    }
    if (matching.empty()) {
        return;
    }
    auto deliver = [notification = Notification{std::move(name), object, std::move(userInfo)},
                    matching = std::move(matching)] {
        for (const auto& observer : matching) {
            // The copy still holds observers that were removed after post ran, so the flag is
            // checked at delivery time and those observers are skipped.
            if (!observer->removed) {
                observer->callback(notification);
            }
        }
    };
    DispatchQueue& main = DispatchQueue::main();
    // On the main queue the callbacks run before post returns; from any other thread they run
    // later on the main queue.
    if (main.isCurrent()) {
        deliver();
        return;
    }
    main.async(std::move(deliver));
}

} // namespace wendar
