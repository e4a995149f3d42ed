#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <poll.h>

namespace wendar::kestrossh {

// The one poll(2) loop of KestroSSH. Everything runs on the thread that calls
// run(): libssh sessions are not thread-safe, so every descriptor, channel and
// request is served from here and no handler may block.
//
// Handlers may add and remove watches and timers (also their own) while they
// run; a removed watch is never called again, not even later in the same round.
class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using WatchId = uint64_t;
    using TimerId = uint64_t;
    using FdHandler = std::function<void(short revents)>;

    // Calls handler with the revents of fd whenever poll reports any of events
    // (POLLERR/POLLHUP/POLLNVAL are reported with them). events 0 pauses the
    // watch entirely, errors included, until setEvents asks for more.
    WatchId watch(int fd, short events, FdHandler handler);
    void setEvents(WatchId id, short events);
    void unwatch(WatchId id);

    TimerId addTimer(std::chrono::milliseconds delay, std::function<void()> action);
    void cancelTimer(TimerId id);

    // Runs once after every poll round, after the fd handlers and timers: the
    // place where work that depends on state changed by several handlers
    // (libssh's buffers) is driven forward. Returns true when it made progress
    // that may allow more progress at once; the loop then does not sleep.
    void setAfterRound(std::function<bool()> action) { afterRound_ = std::move(action); }

    void run();
    void stop() { running_ = false; }
    bool isRunning() const { return running_; }

private:
    struct Watch {
        int fd;
        short events;
        FdHandler handler;
    };
    struct Timer {
        TimerId id;
        std::function<void()> action;
    };

    void runOneRound(bool mayWait);
    int pollTimeout(bool mayWait) const;
    void fireDueTimers();

    std::map<WatchId, Watch> watches_;
    std::multimap<Clock::time_point, Timer> timers_;
    std::function<bool()> afterRound_;
    WatchId nextWatchId_ = 1;
    TimerId nextTimerId_ = 1;
    bool running_ = false;
    std::vector<struct pollfd> pollfds_;
    std::vector<WatchId> pollIds_;
};

} // namespace wendar::kestrossh
