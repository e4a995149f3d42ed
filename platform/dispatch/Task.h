#pragma once

// Coroutines that live on the main queue.
//
// Cancellation: a task that may be cancelled is handed a std::stop_token by its
// owner and checks it where it resumes; the owner cancels with request_stop() on
// the matching std::stop_source. A stoppable wait (sleepFor with a token) ends
// early, so a cancelled task does not linger until its timer fires.
//
// Task<T> is a lazy coroutine: it starts when it is awaited and resumes its
// awaiter when it finishes, passing on its value or its exception. spawn() starts
// a task of its own on the main queue, after the caller has returned (as a work
// item of the main queue), and keeps it alive until it finishes.
//
// Awaitables:
//   co_await onQueue(queue, fn)   runs fn on queue, resumes on the main queue with
//                                 fn's result (or rethrows what fn threw)
//   co_await resumeOnMain()       lets other main-queue work run first
//   co_await sleepFor(duration)   resumes on the main queue after the delay
//   co_await sleepFor(duration, stopToken)
//                                 the same, but resumes early once stop is requested
//                                 on the token; true when the whole delay passed
//   co_await withContinuation<T>(starter)
//                                 calls starter(Continuation<T>) and suspends until
//                                 the continuation is resumed, exactly once, from
//                                 any thread; resumption happens on the main queue.

#include "platform/dispatch/DispatchQueue.h"

#include <atomic>
#include <cassert>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace wendar {

namespace detail {

template <typename T> struct TaskResult {
    std::variant<std::monostate, T, std::exception_ptr> value;
    void setValue(T v) { value.template emplace<1>(std::move(v)); }
    void setException(std::exception_ptr e) { value.template emplace<2>(std::move(e)); }
    T take() {
        if (value.index() == 2) {
            std::rethrow_exception(std::get<2>(value));
        }
        return std::move(std::get<1>(value));
    }
};

template <> struct TaskResult<void> {
    std::exception_ptr exception;
    bool done = false;
    void setValue() { done = true; }
    void setException(std::exception_ptr e) { exception = std::move(e); }
    void take() {
        if (exception) {
            std::rethrow_exception(exception);
        }
    }
};

[[noreturn]] inline void programmingError(const char* what) {
    std::fprintf(stderr, "Programming error: %s\n", what);
    std::abort();
}

} // namespace detail

template <typename T = void> class [[nodiscard]] Task {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(Handle h) noexcept {
            if (h.promise().continuation) {
                return h.promise().continuation;
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };

    struct PromiseBase {
        std::coroutine_handle<> continuation;
        detail::TaskResult<T> result;
        std::suspend_always initial_suspend() noexcept { return {}; }
        FinalAwaiter final_suspend() noexcept { return {}; }
        void unhandled_exception() { result.setException(std::current_exception()); }
    };

    struct ValuePromise : PromiseBase {
        template <typename U> void return_value(U&& v) { this->result.setValue(T(std::forward<U>(v))); }
    };
    struct VoidPromise : PromiseBase {
        void return_void() { this->result.setValue(); }
    };

    struct promise_type : std::conditional_t<std::is_void_v<T>, VoidPromise, ValuePromise> {
        Task get_return_object() { return Task(Handle::from_promise(*this)); }
    };

    Task() = default;
    explicit Task(Handle h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() { destroy(); }

    bool isValid() const { return bool(handle_); }
    bool isDone() const { return handle_ && handle_.done(); }

    auto operator co_await() && noexcept {
        struct Awaiter {
            Handle handle;
            bool await_ready() const noexcept { return !handle || handle.done(); }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
                handle.promise().continuation = awaiting;
                return handle;
            }
            T await_resume() { return handle.promise().result.take(); }
        };
        return Awaiter{handle_};
    }

    // For spawn() and tests: start without an awaiter, read the result when done.
    void start() { handle_.resume(); }
    T takeResult() { return handle_.promise().result.take(); }

private:
    void destroy() {
        if (handle_) {
            handle_.destroy();
            handle_ = {};
        }
    }
    Handle handle_;
};

namespace detail {

// A detached coroutine frame that owns the spawned task and frees itself.
struct DetachedTask {
    struct promise_type {
        DetachedTask get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() {
            try {
                throw;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Unhandled error in task: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "Unhandled error in task\n");
            }
        }
    };
};

struct MainQueueHop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { DispatchQueue::main().async([h] { h.resume(); }); }
    void await_resume() const noexcept {}
};

inline DetachedTask runDetached(Task<void> task) {
    co_await MainQueueHop{};
    co_await std::move(task);
}

} // namespace detail

// Starts the task as a work item of the main queue; the caller does not wait.
// An error that escapes the task is written to standard error.
inline void spawn(Task<void> task) { detail::runDetached(std::move(task)); }

// Lets the main queue run what is already queued, then resumes on it.
inline detail::MainQueueHop resumeOnMain() { return {}; }

struct SleepAwaiter {
    std::chrono::milliseconds delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        DispatchQueue::main().asyncAfter(delay, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};
inline SleepAwaiter sleepFor(std::chrono::milliseconds delay) { return {delay}; }

// A sleep that a stop request ends early. Resumes exactly once, on the main
// queue, whichever comes first; answers true when the whole delay passed.
class StoppableSleepAwaiter {
    struct State {
        std::atomic<bool> resumed{false};
        std::coroutine_handle<> handle;
        void resumeOnce() {
            if (!resumed.exchange(true)) {
                handle.resume();
            }
        }
    };

public:
    StoppableSleepAwaiter(std::chrono::milliseconds delay, std::stop_token token)
        : delay_(delay), token_(std::move(token)) {}
    bool await_ready() const noexcept { return token_.stop_requested(); }
    void await_suspend(std::coroutine_handle<> h) {
        auto state = std::make_shared<State>();
        state->handle = h;
        DispatchQueue::main().asyncAfter(delay_, [state] { state->resumeOnce(); });
        // Runs at once when stop was requested meanwhile; may run on another thread.
        onStop_.emplace(token_, [state] { DispatchQueue::main().async([state] { state->resumeOnce(); }); });
    }
    bool await_resume() {
        onStop_.reset();
        return !token_.stop_requested();
    }

private:
    std::chrono::milliseconds delay_;
    std::stop_token token_;
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};
inline StoppableSleepAwaiter sleepFor(std::chrono::milliseconds delay, std::stop_token token) {
    return {delay, std::move(token)};
}

// Runs fn on the queue, then resumes the awaiting coroutine on the main queue
// with fn's result, or rethrows what fn threw.
template <typename Fn> auto onQueue(DispatchQueue& queue, Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    struct Awaiter {
        DispatchQueue& queue;
        Fn fn;
        detail::TaskResult<R> result;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            queue.async([this, h] {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        result.setValue();
                    } else {
                        result.setValue(fn());
                    }
                } catch (...) {
                    result.setException(std::current_exception());
                }
                DispatchQueue::main().async([h] { h.resume(); });
            });
        }
        R await_resume() { return result.take(); }
    };
    return Awaiter{queue, std::move(fn), {}};
}

// A one-shot continuation. Copies share one state; the first resume wins and a
// second one is a programming error (abort in checked builds, ignored otherwise).
template <typename T = void> class Continuation {
    struct State {
        std::atomic<bool> resumed{false};
        std::coroutine_handle<> handle;
        detail::TaskResult<T> result;
    };

public:
    Continuation() = default;

    template <typename U = T>
        requires(!std::is_void_v<U>)
    void resume(U value) {
        if (claim()) {
            state_->result.setValue(T(std::move(value)));
            schedule();
        }
    }
    template <typename U = T>
        requires std::is_void_v<U>
    void resume() {
        if (claim()) {
            state_->result.setValue();
            schedule();
        }
    }
    void resumeThrowing(std::exception_ptr error) {
        if (claim()) {
            state_->result.setException(std::move(error));
            schedule();
        }
    }
    template <typename E> void resumeThrowing(E error) { resumeThrowing(std::make_exception_ptr(std::move(error))); }

    bool isResumed() const { return state_ && state_->resumed.load(); }
    bool isValid() const { return bool(state_); }

private:
    template <typename U> friend auto withContinuation(std::function<void(Continuation<U>)> starter);
    explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool claim() {
        if (!state_) {
            detail::programmingError("resume of an empty continuation");
        }
        if (state_->resumed.exchange(true)) {
#if WENDAR_CHECKED_BUILD
            detail::programmingError("continuation resumed twice");
#endif
            return false;
        }
        return true;
    }
    void schedule() {
        auto state = state_;
        DispatchQueue::main().async([state] { state->handle.resume(); });
    }

    std::shared_ptr<State> state_;
};

// Suspends the caller, hands a continuation to starter (called synchronously) and
// resumes once the continuation is resumed.
template <typename T> auto withContinuation(std::function<void(Continuation<T>)> starter) {
    using State = typename Continuation<T>::State;
    struct Awaiter {
        std::function<void(Continuation<T>)> starter;
        std::shared_ptr<State> state = std::make_shared<State>();
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            state->handle = h;
            starter(Continuation<T>(state));
        }
        T await_resume() { return state->result.take(); }
    };
    return Awaiter{std::move(starter)};
}

// Runs the main loop until the task finishes and returns its result. For tests
// and tools only; never from inside a coroutine.
template <typename T> T blockOn(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    struct Box {
        std::optional<detail::TaskResult<T>> result;
    };
    auto box = std::make_shared<Box>();
    auto runner = [](Task<T> t, std::shared_ptr<Box> b) -> Task<void> {
        detail::TaskResult<T> r;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                r.setValue();
            } else {
                r.setValue(co_await std::move(t));
            }
        } catch (...) {
            r.setException(std::current_exception());
        }
        b->result = std::move(r);
    };
    spawn(runner(std::move(task), box));
    if (!DispatchQueue::runMainUntil([&] { return box->result.has_value(); }, timeout)) {
        detail::programmingError("blockOn: task did not finish in time");
    }
    return box->result->take();
}

} // namespace wendar
