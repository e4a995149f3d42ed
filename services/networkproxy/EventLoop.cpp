/*
 * Runs a background thread that multiplexes file descriptors with epoll, one-shot timers and tasks
 * posted from other threads. post queues a task under a mutex and writes an eventfd, which wakes
 * the loop. Each round waits until the nearest timer is due or an event arrives, dispatches ready
 * descriptors to their watchers, fires due timers, then releases objects kept for that round. stop
 * posts a task that sets the stopping flag, then joins the thread.
 */
#include "services/networkproxy/EventLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace wendar {

namespace {

// Marks the wakeup descriptor among the events; no watcher lives there.
EventLoop::Watcher* const wakeupMarker = nullptr;

} // namespace

EventLoop::EventLoop() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wakeup_ < 0 || watch(wakeup_, EPOLLIN, wakeupMarker) != 0) {
        throw std::runtime_error(std::string("cannot create the proxy's event loop: ") + std::strerror(errno));
    }
    // The thread starts only after setup succeeds, so a throw above leaves no thread to join.
    thread_ = std::thread([this] { run(); });
}

EventLoop::~EventLoop() {
    stop();
    close(wakeup_);
    close(epoll_);
}

void EventLoop::stop() {
    if (thread_.joinable()) {
        // The flag is set on the loop thread itself, and the eventfd write wakes a blocked
        // epoll_wait.
        post([this] { stopping_ = true; });
        thread_.join();
    }
}

void EventLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(tasksMutex_);
        tasks_.push_back(std::move(task));
    }
    std::uint64_t one = 1;
    // eventfd adds to a counter, so several posts before a drain cost one wakeup.
    [[maybe_unused]] ssize_t written = write(wakeup_, &one, sizeof one);
}

int EventLoop::watch(int fd, std::uint32_t events, Watcher* watcher) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watcher;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

int EventLoop::change(int fd, std::uint32_t events, Watcher* watcher) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watcher;
    return epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : errno;
}

void EventLoop::unwatch(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

EventLoop::TimerId EventLoop::addTimer(Clock::duration delay, std::function<void()> action) {
    TimerId id = nextTimerId_++;
    // timers_ is keyed by due time, so begin() is the earliest; timerById_ keeps the iterator for
    // cancellation.
    timerById_[id] = timers_.emplace(Clock::now() + delay, Timer{id, std::move(action)});
    return id;
}

void EventLoop::cancelTimer(TimerId id) {
    if (auto found = timerById_.find(id); found != timerById_.end()) {
        timers_.erase(found->second);
        timerById_.erase(found);
    }
}

int EventLoop::waitTimeout() const {
    if (timers_.empty()) {
        return -1;
    }
    // Rounding up avoids waking early: 2.3 ms left gives 3; an overdue timer goes negative and
    // clamps to 0.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now()).count();
    return int(std::clamp<long long>(wait, 0, 60'000));
}

void EventLoop::fireDueTimers() {
    Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now && !stopping_) {
        // The timer is removed before its action runs, so the action may add or cancel timers.
        Timer timer = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        timerById_.erase(timer.id);
        timer.action();
    }
}

// Keeps an object alive until the round ends, e.g. a watcher dropped inside its own handleEvents.
void EventLoop::keepUntilRoundEnds(std::shared_ptr<void> object) { retired_.push_back(std::move(object)); }

void EventLoop::runPostedTasks() {
    std::uint64_t count;
    [[maybe_unused]] ssize_t drained = read(wakeup_, &count, sizeof count);
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(tasksMutex_);
        // Swapping lets tasks run without the lock; tasks they post run next round.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
        if (!stopping_) {
            task();
        }
    }
}

void EventLoop::run() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // With SIGPIPE blocked, writes to closed sockets on this thread fail with EPIPE instead of
    // killing the process.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    epoll_event events[256];
    while (!stopping_) {
        int count = epoll_wait(epoll_, events, 256, waitTimeout());
        if (count < 0) {
            continue; // EINTR
        }
        for (int i = 0; i < count && !stopping_; ++i) {
            auto* watcher = static_cast<Watcher*>(events[i].data.ptr);
            if (watcher == wakeupMarker) {
                runPostedTasks();
            } else {
                watcher->handleEvents(events[i].events);
            }
        }
        fireDueTimers();
        retired_.clear();
    }
}

} // namespace wendar
