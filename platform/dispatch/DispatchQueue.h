#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

typedef struct _GMainContext GMainContext;

namespace wendar {

// A serial queue of work items. The main queue runs on the default GLib main
// context (the thread that runs the main loop, the UI thread); every other queue
// owns a thread that runs its own GMainContext. Work items of one queue never
// overlap and run in the order they were submitted.
//
// Thread-safe: async/sync/asyncAfter may be called from any thread.
class DispatchQueue {
public:
    // The main queue. Its work runs only while someone iterates the default main
    // context (the application's main loop, or runMainUntil in tests).
    static DispatchQueue& main();

    // A new serial queue with its own thread; the label names the thread.
    explicit DispatchQueue(std::string label);
    // Runs the work already queued, then stops the thread. Must not be called
    // from the queue's own thread.
    ~DispatchQueue();

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    void async(std::function<void()> work);
    // Runs work on the queue and waits for it. Called on the queue itself it
    // runs the work inline instead of deadlocking.
    void sync(const std::function<void()>& work);
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> work);

    bool isCurrent() const;
    const std::string& label() const { return label_; }

    // For the platform layer only (sources attach here).
    GMainContext* context() const { return context_; }

    // Iterates the default main context until predicate() holds or the timeout
    // passes; returns the last value of predicate(). For tests and for command
    // line tools that have no application main loop.
    static bool runMainUntil(const std::function<bool()>& predicate,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Runs the main loop until quitMain() is called.
    static void runMain();
    static void quitMain();

private:
    struct MainTag {};
    explicit DispatchQueue(MainTag);

    struct Thread;
    std::string label_;
    GMainContext* context_ = nullptr;
    std::unique_ptr<Thread> thread_;
};

} // namespace wendar
