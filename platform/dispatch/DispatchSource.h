#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

typedef struct _GSource GSource;

namespace wendar {

class DispatchQueue;
class ProcessHandle;

// An event source that delivers on a queue: readable or writable descriptor,
// exit of a process (any process, not only our children), or a repeating timer.
//
// Like the sources it stands in for, a new source is suspended; resume() and
// suspend() nest by count; cancel() is final. An event handler runs on the target
// queue; a read or write source fires again as long as the descriptor stays ready.
// Over-resuming is a programming error (it aborts). Releasing a source that was
// never cancelled while suspended is a programming error too: SafeDispatchSource
// exists so that owners never have to think about it.
//
// Thread-safe: the operations may be called from any thread.
class DispatchSource : public std::enable_shared_from_this<DispatchSource> {
public:
    enum class Kind { read, write, processExit, timer };

    static std::shared_ptr<DispatchSource> makeRead(int fd, DispatchQueue& queue);
    static std::shared_ptr<DispatchSource> makeWrite(int fd, DispatchQueue& queue);
    // Fails (returns nullptr, errno set) when the process does not exist.
    static std::shared_ptr<DispatchSource> makeProcessExit(pid_t pid, DispatchQueue& queue);
    // Watches the process that handle holds (the source keeps the handle).
    static std::shared_ptr<DispatchSource> makeProcessExit(std::shared_ptr<ProcessHandle> handle,
                                                           DispatchQueue& queue);
    static std::shared_ptr<DispatchSource> makeTimer(std::chrono::milliseconds interval, DispatchQueue& queue);

    ~DispatchSource();
    DispatchSource(const DispatchSource&) = delete;
    DispatchSource& operator=(const DispatchSource&) = delete;

    void setEventHandler(std::function<void()> handler);
    void setCancelHandler(std::function<void()> handler);

    void resume();
    void suspend();
    void cancel();

    Kind kind() const { return kind_; }
    bool isCancelled() const;
    // 0 while resumed; the count of outstanding suspends otherwise.
    int suspendCount() const;

private:
    DispatchSource(Kind kind, int fd, DispatchQueue& queue, std::chrono::milliseconds interval);
    void attachLocked();
    void detachLocked();
    void fire();
    static int onFdReady(int fd, unsigned condition, void* self);
    static int onTimer(void* self);

    const Kind kind_;
    int fd_;
    std::shared_ptr<ProcessHandle> process_; // a process-exit source's process
    DispatchQueue& queue_;
    std::chrono::milliseconds interval_;

    mutable std::recursive_mutex mutex_;
    int suspendCount_ = 1;
    bool cancelled_ = false;
    bool fired_ = false; // a process-exit source fires once
    GSource* gsource_ = nullptr;
    std::shared_ptr<std::function<void()>> eventHandler_;
    std::function<void()> cancelHandler_;
};

} // namespace wendar
