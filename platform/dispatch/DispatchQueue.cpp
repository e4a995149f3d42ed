/*
 * Builds serial queues on GLib main contexts: each submitted work item becomes a one-shot idle or
 * timeout GSource attached to the queue's context. A named queue owns a thread that runs a loop on
 * its own context, while the main queue uses the default context and runs only while someone
 * iterates it. A thread-local currentQueue records whose work is running; async wraps every item
 * to set it, isCurrent reads it, and sync relies on isCurrent to run inline. runMain, quitMain and
 * runMainUntil drive the default context.
 */
#include "platform/dispatch/DispatchQueue.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace wendar {

namespace {

struct WorkItem {
    std::function<void()> work;
};

// Returning G_SOURCE_REMOVE makes each source run once; GLib then calls destroyWorkItem to free
// the item.
gboolean runWorkItem(gpointer data) {
    auto* item = static_cast<WorkItem*>(data);
    item->work();
    return G_SOURCE_REMOVE;
}

void destroyWorkItem(gpointer data) { delete static_cast<WorkItem*>(data); }

// g_source_attach takes its own reference, so after the unref the context alone keeps the source
// until it has run.
void scheduleOn(GMainContext* context, guint delayMs, std::function<void()> work) {
    GSource* source = delayMs == 0 ? g_idle_source_new() : g_timeout_source_new(delayMs);
    // Work items must keep their submission order: same priority, and idle sources
    // of one context run in the order they were attached.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runWorkItem, new WorkItem{std::move(work)}, destroyWorkItem);
    g_source_attach(source, context);
    g_source_unref(source);
}

// Set for the whole life of a named queue's thread, and for the duration of each wrapped work
// item.
thread_local const DispatchQueue* currentQueue = nullptr;

} // namespace

struct DispatchQueue::Thread {
    GMainLoop* loop = nullptr;
    std::thread thread;
};

DispatchQueue& DispatchQueue::main() {
    // Created once and never deleted.
    static DispatchQueue* mainQueue = new DispatchQueue(MainTag{});
    return *mainQueue;
}

// No thread_: the main queue's work runs on whichever thread iterates the default context.
DispatchQueue::DispatchQueue(MainTag) : label_("main"), context_(g_main_context_default()) {}

// The constructor waits for the started signal because startMutex, started and running live on its
// stack and are captured by reference; after notify_one the thread touches none of them.
DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)), context_(g_main_context_new()) {
    thread_ = std::make_unique<Thread>();
    thread_->loop = g_main_loop_new(context_, FALSE);
    std::mutex startMutex;
    std::condition_variable started;
    bool running = false;
    // The thread keeps its own references, so that a queue released from one of
    // its own work items can still finish its loop after the object is gone.
    GMainLoop* loop = g_main_loop_ref(thread_->loop);
    GMainContext* context = g_main_context_ref(context_);
    thread_->thread = std::thread([this, loop, context, &startMutex, &started, &running] {
        g_main_context_push_thread_default(context);
        currentQueue = this;
        {
            std::lock_guard lock(startMutex);
            running = true;
        }
        started.notify_one();
        // Runs until the quit item that the destructor posts.
        g_main_loop_run(loop);
        // Drain what was queued before the stop request.
        while (g_main_context_iteration(context, FALSE)) {
        }
        currentQueue = nullptr;
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    });
    std::unique_lock lock(startMutex);
    started.wait(lock, [&] { return running; });
}

// The quit request is queued behind every item already submitted, so those run first. When the
// last reference is dropped from the queue's own thread, the thread is detached and finishes with
// its own loop and context references.
DispatchQueue::~DispatchQueue() {
    if (!thread_) {
        return;
    }
    GMainLoop* loop = thread_->loop;
    async([loop] { g_main_loop_quit(loop); });
    if (thread_->thread.get_id() == std::this_thread::get_id()) {
        thread_->thread.detach();
    } else {
        thread_->thread.join();
    }
    g_main_loop_unref(thread_->loop);
    g_main_context_unref(context_);
}

// The previous value is restored after the work, so nested iterations of a context keep
// currentQueue right for the outer item.
void DispatchQueue::async(std::function<void()> work) {
    const DispatchQueue* self = this;
    scheduleOn(context_, 0, [self, work = std::move(work)] {
        const DispatchQueue* previous = currentQueue;
        currentQueue = self;
        work();
        currentQueue = previous;
    });
}

void DispatchQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    const DispatchQueue* self = this;
    // A negative delay becomes 0 and so an idle source.
    auto ms = delay.count() < 0 ? 0 : static_cast<guint>(delay.count());
    scheduleOn(context_, ms, [self, work = std::move(work)] {
        const DispatchQueue* previous = currentQueue;
        currentQueue = self;
        work();
        currentQueue = previous;
    });
}

// The locals below are captured by reference; they stay alive because the caller does not return
// until done is set. An exception from work is carried back and rethrown on the calling thread.
void DispatchQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
    async([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // done is set and notified under the lock so the waiter cannot return, and destroy the
        // condition variable, before notify_one has finished.
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    if (error) {
        std::rethrow_exception(error);
    }
}

// For the main queue this also holds in a GLib callback on the thread owning the default context,
// where no work item has set currentQueue.
bool DispatchQueue::isCurrent() const {
    if (currentQueue == this) {
        return true;
    }
    // The main queue is also current on the thread that owns the default context
    // outside a work item (for example in a GLib callback).
    return !thread_ && currentQueue == nullptr && g_main_context_is_owner(context_);
}

// The predicate is checked before any iteration, so one that already holds returns without running
// anything. The 10 ms tick makes the blocking iteration return regularly so that the deadline is
// seen.
bool DispatchQueue::runMainUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    GMainContext* context = g_main_context_default();
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout.count()) * 1000;
    // Wake up at least every 10 ms so that the deadline is kept even when idle.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    bool satisfied = predicate();
    while (!satisfied && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(context, TRUE);
        satisfied = predicate();
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return satisfied;
}

namespace {
// The innermost loop started by runMain; each call saves the outer one and restores it afterwards,
// so nested runs work.
GMainLoop* mainLoop = nullptr;
}

void DispatchQueue::runMain() {
    GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
    GMainLoop* outer = mainLoop;
    mainLoop = loop;
    g_main_loop_run(loop);
    mainLoop = outer;
    g_main_loop_unref(loop);
}

// Posted as a main-queue item, so the quit happens on the main thread after the work queued before
// it; if no loop is running by then, nothing happens.
void DispatchQueue::quitMain() {
    main().async([] {
        if (mainLoop) {
            g_main_loop_quit(mainLoop);
        }
    });
}

} // namespace wendar
