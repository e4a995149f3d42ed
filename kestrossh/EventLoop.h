#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>

namespace wendar::kestrossh {

// The one loop of KestroSSH. Everything runs on the thread that calls run():
// libssh sessions are not thread-safe, so every descriptor, channel and
// request is served from here and no handler may block.
//
// It waits with epoll, so that a round costs what is ready, not what is
// watched: a forward may hold a thousand connections of which a few speak at
// a time. The watches keep poll(2)'s terms (level-triggered, the errors and
// hang-ups always reported, events 0 pauses a watch entirely), also for two
// watches of one descriptor.
//
// Handlers may add and remove watches and timers (also their own) while they
// run; a removed watch is never called again, not even later in the same
// round, and one added in a round is first called in the next.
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

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void run();
    void stop() { running_ = false; }
    bool isRunning() const { return running_; }

private:
    struct Watch {
        int fd;
        short events;
        FdHandler handler;
        uint64_t addedInRound;
    };
    // What epoll holds for one descriptor: the union of its watches' events.
    struct Registration {
        std::vector<WatchId> watches;
        uint32_t registered = 0; // 0: not in the epoll set
        bool dirty = false;
        // A watch came since the last update: the descriptor may be another
        // socket than the one registered under its number (one closed behind
        // its watch's back, as libssh closes a failed connection's), so epoll
        // is told again even when the events are the same.
        bool renewed = false;
        // Events to report without epoll (one it refused: a closed descriptor).
        short refused = 0;
    };
    struct Timer {
        TimerId id;
        std::function<void()> action;
    };

    void runOneRound(bool mayWait);
    int pollTimeout(bool mayWait) const;
    void fireDueTimers();
    void markDirty(int fd);
    // Brings the epoll set in line with the watches changed since the last wait.
    void updateRegistrations();
    void dispatch(int fd, short revents);

    int epollFd_ = -1;
    std::unordered_map<WatchId, Watch> watches_;
    std::unordered_map<int, Registration> registrations_;
    std::vector<int> dirtyFds_;
    std::vector<int> refusedFds_;
    std::vector<struct epoll_event> ready_;
    uint64_t round_ = 0;
    std::multimap<Clock::time_point, Timer> timers_;
    std::function<bool()> afterRound_;
    WatchId nextWatchId_ = 1;
    TimerId nextTimerId_ = 1;
    bool running_ = false;
};

} // namespace wendar::kestrossh
