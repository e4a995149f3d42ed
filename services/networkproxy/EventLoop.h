#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wendar {

// One thread that waits on non-blocking descriptors with epoll
// (level-triggered) and runs their handlers, plus the tasks that other
// threads post to it. Everything the proxy does with sockets happens here, so
// its connections need no locks.
class EventLoop {
public:
    class Watcher {
    public:
        virtual ~Watcher() = default;
        // EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP as epoll reported them.
        virtual void handleEvents(std::uint32_t events) = 0;
    };

    // Starts the thread. SIGPIPE is blocked on it: a write to a closed peer
    // fails with EPIPE instead of ending the process.
    EventLoop();
    ~EventLoop();
    // Stops the thread; posted tasks that have not run, or are posted later,
    // are dropped. Returns once the thread has ended.
    void stop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // From any thread; tasks run in the order they were posted.
    void post(std::function<void()> task);
    bool isLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // On the loop thread. The watcher must stay alive until its descriptor is
    // unwatched (closing the descriptor unwatches it) and, beyond that, until
    // the current round of events is over: see keepUntilRoundEnds.
    // They return 0 or an errno value.
    int watch(int fd, std::uint32_t events, Watcher* watcher);
    int change(int fd, std::uint32_t events, Watcher* watcher);
    void unwatch(int fd);
    // On the loop thread: runs action once, after delay, unless cancelled.
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;
    TimerId addTimer(Clock::duration delay, std::function<void()> action);
    void cancelTimer(TimerId id);

    // Keeps an object that was just dropped alive until the events already
    // fetched in this round have been handled (they may still point at it).
    void keepUntilRoundEnds(std::shared_ptr<void> object);

private:
    void run();
    void runPostedTasks();
    int waitTimeout() const;
    void fireDueTimers();

    int epoll_ = -1;
    int wakeup_ = -1; // an eventfd that post() writes to
    bool stopping_ = false;
    std::mutex tasksMutex_;
    std::vector<std::function<void()>> tasks_;
    std::vector<std::shared_ptr<void>> retired_;
    struct Timer {
        TimerId id;
        std::function<void()> action;
    };
    std::multimap<Clock::time_point, Timer> timers_;
    std::map<TimerId, std::multimap<Clock::time_point, Timer>::iterator> timerById_;
    TimerId nextTimerId_ = 1;
    std::thread thread_;
};

} // namespace wendar
