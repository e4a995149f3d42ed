#include "kestrossh/EventLoop.h"

#include "kestrossh/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>

namespace wendar::kestrossh {

namespace {
// poll's and epoll's event bits are the same on Linux.
static_assert(POLLIN == EPOLLIN && POLLPRI == EPOLLPRI && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR &&
              POLLHUP == EPOLLHUP);
constexpr short alwaysReported = POLLERR | POLLHUP | POLLNVAL;
// Events taken from the kernel in one wait; the rest stay ready for the next.
constexpr size_t readyAtOnce = 1024;
} // namespace

EventLoop::EventLoop() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)), ready_(readyAtOnce) {
    if (epollFd_ < 0) {
        throw std::runtime_error(std::string("cannot create an epoll set: ") + std::strerror(errno));
    }
}

EventLoop::~EventLoop() {
    ::close(epollFd_);
}

EventLoop::WatchId EventLoop::watch(int fd, short events, FdHandler handler) {
    WatchId id = nextWatchId_++;
    watches_.emplace(id, Watch{fd, events, std::move(handler), round_});
    Registration& registration = registrations_[fd];
    registration.watches.push_back(id);
    registration.renewed = true;
    markDirty(fd);
    return id;
}

void EventLoop::setEvents(WatchId id, short events) {
    auto it = watches_.find(id);
    if (it != watches_.end() && it->second.events != events) {
        it->second.events = events;
        markDirty(it->second.fd);
    }
}

void EventLoop::unwatch(WatchId id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) {
        return;
    }
    const int fd = it->second.fd;
    watches_.erase(it);
    Registration& registration = registrations_[fd];
    auto& ids = registration.watches;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty() && registration.registered != 0) {
        // Out of the set now, while the descriptor is still open: its owner
        // closes it next, and a socket opened later in this round may get its
        // number before the next wait.
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        registration.registered = 0;
    }
    markDirty(fd);
}

void EventLoop::markDirty(int fd) {
    Registration& registration = registrations_[fd];
    if (!registration.dirty) {
        registration.dirty = true;
        dirtyFds_.push_back(fd);
    }
}

// Before every wait. A descriptor whose last watch went is already out
// (unwatch() takes it out while it is still open: epoll forgets a closed one
// on its own only once no other descriptor refers to the same socket).
void EventLoop::updateRegistrations() {
    for (int fd : dirtyFds_) {
        auto it = registrations_.find(fd);
        if (it == registrations_.end()) {
            continue;
        }
        Registration& registration = it->second;
        registration.dirty = false;
        uint32_t wanted = 0;
        for (WatchId id : registration.watches) {
            wanted |= static_cast<uint16_t>(watches_.at(id).events);
        }
        wanted &= ~uint32_t(POLLNVAL);
        registration.refused = 0;
        const bool renewed = std::exchange(registration.renewed, false);
        if (wanted == registration.registered && !(renewed && wanted != 0)) {
            // nothing to change
        } else if (wanted == 0) {
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
            registration.registered = 0;
        } else {
            epoll_event event{};
            event.events = wanted;
            event.data.fd = fd;
            int rc = ::epoll_ctl(epollFd_, registration.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
            if (rc != 0 && errno == ENOENT) {
                rc = ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event); // closed and opened again meanwhile
            } else if (rc != 0 && errno == EEXIST) {
                rc = ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
            }
            if (rc == 0) {
                registration.registered = wanted;
            } else {
                // As poll would: a closed descriptor is invalid, anything
                // else that epoll cannot wait for is always ready.
                registration.registered = 0;
                registration.refused = errno == EBADF ? POLLNVAL : static_cast<short>(wanted);
                refusedFds_.push_back(fd);
            }
        }
        if (registration.watches.empty() && registration.registered == 0) {
            registrations_.erase(it);
        }
    }
    dirtyFds_.clear();
}

EventLoop::TimerId EventLoop::addTimer(std::chrono::milliseconds delay, std::function<void()> action) {
    TimerId id = nextTimerId_++;
    timers_.emplace(Clock::now() + delay, Timer{id, std::move(action)});
    return id;
}

void EventLoop::cancelTimer(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.id == id) {
            timers_.erase(it);
            return;
        }
    }
}

void EventLoop::run() {
    running_ = true;
    bool mayWait = true;
    while (running_) {
        runOneRound(mayWait);
        mayWait = !(afterRound_ && running_ && afterRound_());
    }
}

int EventLoop::pollTimeout(bool mayWait) const {
    if (!mayWait) {
        return 0;
    }
    if (timers_.empty()) {
        return -1;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
    return wait.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(wait.count(), 60 * 60 * 1000));
}

void EventLoop::runOneRound(bool mayWait) {
    updateRegistrations();
    std::vector<int> refused;
    refused.swap(refusedFds_);
    const int timeout = refused.empty() ? pollTimeout(mayWait) : 0;
    const int ready = ::epoll_wait(epollFd_, ready_.data(), static_cast<int>(ready_.size()), timeout);
    if (ready < 0 && errno != EINTR) {
        logLine(std::string("epoll_wait failed: ") + std::strerror(errno));
        running_ = false;
        return;
    }
    ++round_;
    for (int i = 0; i < ready && running_; ++i) {
        dispatch(ready_[i].data.fd, static_cast<short>(ready_[i].events));
    }
    for (int fd : refused) {
        auto it = registrations_.find(fd);
        if (running_ && it != registrations_.end() && it->second.refused != 0) {
            dispatch(fd, it->second.refused);
            markDirty(fd); // asked again before the next wait, as poll would
        }
    }
    fireDueTimers();
}

void EventLoop::dispatch(int fd, short revents) {
    auto registration = registrations_.find(fd);
    if (registration == registrations_.end()) {
        return;
    }
    // Copy: a handler may add or remove watches of this descriptor.
    const std::vector<WatchId> ids = registration->second.watches;
    for (WatchId id : ids) {
        auto it = watches_.find(id);
        if (it == watches_.end() || it->second.events == 0 || it->second.addedInRound == round_ || !running_) {
            continue; // removed, paused, or added in this round
        }
        const short own = static_cast<short>(revents & (it->second.events | alwaysReported));
        if (own == 0) {
            continue;
        }
        // Copy: the handler may unwatch itself and destroy the stored function.
        FdHandler handler = it->second.handler;
        handler(own);
    }
}

void EventLoop::fireDueTimers() {
    auto now = Clock::now();
    while (running_ && !timers_.empty() && timers_.begin()->first <= now) {
        auto action = std::move(timers_.begin()->second.action);
        timers_.erase(timers_.begin());
        action();
    }
}

} // namespace wendar::kestrossh
