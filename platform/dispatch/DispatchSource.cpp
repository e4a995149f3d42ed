/*
 * Turns descriptor readiness, a process's exit or a repeating timer into calls of a handler on a
 * DispatchQueue. A GSource is attached to the queue's context only while the suspend count is zero
 * and the source is not cancelled; suspend, resume and cancel attach or detach it under mutex_.
 * When it fires, the callback reaches the object through a weak reference, rechecks its state and
 * runs the event handler through queue_.sync. Cancelling detaches the source, drops the event
 * handler and posts the cancel handler to the queue; a process-exit source fires at most once.
 */
#include "platform/dispatch/DispatchSource.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ProcessHandle.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace wendar {

namespace {

// Aborts the process after printing the message to standard error.
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "DispatchSource misuse: %s\n", what);
    std::abort();
}

// The GSource callbacks receive a weak reference, so that a callback that races
// with the release of the source does nothing.
struct CallbackData {
    std::weak_ptr<DispatchSource> source;
};

} // namespace

// Built as a shared_ptr because attaching takes weak_from_this, which needs shared ownership.
std::shared_ptr<DispatchSource> DispatchSource::makeRead(int fd, DispatchQueue& queue) {
    return std::shared_ptr<DispatchSource>(new DispatchSource(Kind::read, fd, queue, {}));
}

std::shared_ptr<DispatchSource> DispatchSource::makeWrite(int fd, DispatchQueue& queue) {
    return std::shared_ptr<DispatchSource>(new DispatchSource(Kind::write, fd, queue, {}));
}

// Returns nullptr when the process handle cannot be opened.
std::shared_ptr<DispatchSource> DispatchSource::makeProcessExit(pid_t pid, DispatchQueue& queue) {
    std::shared_ptr<ProcessHandle> handle = ProcessHandle::open(pid);
    if (!handle) {
        return nullptr;
    }
    return makeProcessExit(std::move(handle), queue);
}

// The source watches the handle's descriptor; process_ holds the handle for the life of the
// source.
std::shared_ptr<DispatchSource> DispatchSource::makeProcessExit(std::shared_ptr<ProcessHandle> handle,
                                                                DispatchQueue& queue) {
    auto source = std::shared_ptr<DispatchSource>(
        new DispatchSource(Kind::processExit, handle->fileDescriptor(), queue, {}));
    source->process_ = std::move(handle);
    return source;
}

// No descriptor; the interval is used only by timer sources.
std::shared_ptr<DispatchSource> DispatchSource::makeTimer(std::chrono::milliseconds interval, DispatchQueue& queue) {
    return std::shared_ptr<DispatchSource>(new DispatchSource(Kind::timer, -1, queue, interval));
}

DispatchSource::DispatchSource(Kind kind, int fd, DispatchQueue& queue, std::chrono::milliseconds interval)
    : kind_(kind), fd_(fd), queue_(queue), interval_(interval) {}

// Releasing a suspended source that was never cancelled aborts. Otherwise the GSource is detached;
// the cancel handler runs only through cancel().
DispatchSource::~DispatchSource() {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_ && suspendCount_ > 0) {
            misuse("a suspended source was released without being cancelled");
        }
        detachLocked();
    }
}

void DispatchSource::setEventHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // Kept behind a shared_ptr so fire can copy the pointer under the lock and call the handler
    // after unlocking, even if it is replaced meanwhile.
    eventHandler_ = std::make_shared<std::function<void()>>(std::move(handler));
}

void DispatchSource::setCancelHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    cancelHandler_ = std::move(handler);
}

// Resuming at a count of zero aborts; only the step that brings the count to zero attaches. Two
// suspends then one resume leave the source detached.
void DispatchSource::resume() {
    std::lock_guard lock(mutex_);
    if (suspendCount_ == 0) {
        misuse("over-resume");
    }
    if (--suspendCount_ == 0 && !cancelled_) {
        attachLocked();
    }
}

void DispatchSource::suspend() {
    std::lock_guard lock(mutex_);
    // Only the first suspend detaches; the ones after it only count.
    if (suspendCount_++ == 0) {
        detachLocked();
    }
}

// A second call returns at once. The cancel handler is taken out under the lock but posted after
// unlocking, so it runs later on the queue even when cancel is called from a handler; a fire
// already past its checks still runs its copied handler.
void DispatchSource::cancel() {
    std::function<void()> cancelHandler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        detachLocked();
        eventHandler_.reset();
        cancelHandler = std::move(cancelHandler_);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly.
        cancelHandler_ = nullptr;
    }
    if (cancelHandler) {
        queue_.async(std::move(cancelHandler));
    }
}

bool DispatchSource::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

int DispatchSource::suspendCount() const {
    std::lock_guard lock(mutex_);
    return suspendCount_;
}

void DispatchSource::attachLocked() {
    // A process-exit source that has fired is never attached again.
    if (gsource_ || (kind_ == Kind::processExit && fired_)) {
        return;
    }
    // Each attach allocates new callback data, which GLib frees through freeData when the GSource
    // is destroyed.
    auto* data = new CallbackData{weak_from_this()};
    auto freeData = [](gpointer d) { delete static_cast<CallbackData*>(d); };
    if (kind_ == Kind::timer) {
        gsource_ = g_timeout_source_new(static_cast<guint>(interval_.count()));
        g_source_set_callback(gsource_, onTimer, data, freeData);
    } else {
        auto condition = kind_ == Kind::write ? G_IO_OUT : G_IO_IN;
        // HUP and ERR are watched as well, so a closed or failing descriptor also wakes the
        // handler.
        gsource_ = g_unix_fd_source_new(fd_, GIOCondition(condition | G_IO_HUP | G_IO_ERR));
        GUnixFDSourceFunc callback = [](int fd, GIOCondition c, gpointer d) { return onFdReady(fd, c, d); };
        g_source_set_callback(gsource_, G_SOURCE_FUNC(callback), data, freeData);
    }
    g_source_attach(gsource_, queue_.context());
}

void DispatchSource::detachLocked() {
    if (gsource_) {
        // After destroy the context no longer dispatches this source; unref drops this object's
        // reference.
        g_source_destroy(gsource_);
        g_source_unref(gsource_);
        gsource_ = nullptr;
    }
}

// The source stays attached, so while the condition persists it fires again on later iterations.
int DispatchSource::onFdReady(int, unsigned, void* data) {
    auto source = static_cast<CallbackData*>(data)->source.lock();
    if (source) {
        source->fire();
    }
    return G_SOURCE_CONTINUE;
}

int DispatchSource::onTimer(void* data) {
    auto source = static_cast<CallbackData*>(data)->source.lock();
    if (source) {
        source->fire();
    }
    return G_SOURCE_CONTINUE;
}

void DispatchSource::fire() {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard lock(mutex_);
        // Rechecked here because a suspend or cancel on another thread may race with a dispatch
        // already under way.
        if (cancelled_ || suspendCount_ > 0) {
            return;
        }
        if (kind_ == Kind::processExit) {
            // Detached before the handler runs, so a process exit is reported once.
            fired_ = true;
            detachLocked();
        }
        handler = eventHandler_;
    }
    if (handler && *handler) {
        // Handlers run as if they were work items of the target queue.
        queue_.sync(*handler);
    }
}

} // namespace wendar
