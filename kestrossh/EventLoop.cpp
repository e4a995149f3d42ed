#include "kestrossh/EventLoop.h"

#include "kestrossh/Log.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>

namespace wendar::kestrossh {

EventLoop::WatchId EventLoop::watch(int fd, short events, FdHandler handler) {
    WatchId id = nextWatchId_++;
    watches_.emplace(id, Watch{fd, events, std::move(handler)});
    return id;
}

void EventLoop::setEvents(WatchId id, short events) {
    auto it = watches_.find(id);
    if (it != watches_.end()) {
        it->second.events = events;
    }
}

void EventLoop::unwatch(WatchId id) {
    watches_.erase(id);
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
    pollfds_.clear();
    pollIds_.clear();
    for (const auto& [id, w] : watches_) {
        if (w.events == 0) {
            continue; // paused: not even errors, which would wake us in a loop
        }
        pollfds_.push_back(pollfd{w.fd, w.events, 0});
        pollIds_.push_back(id);
    }
    int ready = ::poll(pollfds_.data(), pollfds_.size(), pollTimeout(mayWait));
    if (ready < 0) {
        if (errno != EINTR) {
            logLine(std::string("poll failed: ") + std::strerror(errno));
            running_ = false;
        }
        return;
    }
    for (size_t i = 0; i < pollfds_.size() && ready > 0 && running_; ++i) {
        short revents = pollfds_[i].revents;
        if (revents == 0) {
            continue;
        }
        --ready;
        auto it = watches_.find(pollIds_[i]);
        if (it == watches_.end()) {
            continue; // removed by an earlier handler of this round
        }
        // Copy: the handler may unwatch itself and destroy the stored function.
        FdHandler handler = it->second.handler;
        handler(revents);
    }
    fireDueTimers();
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
