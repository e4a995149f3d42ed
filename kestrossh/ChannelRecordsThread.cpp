#include "kestrossh/ChannelRecordsThread.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace wendar::kestrossh {

namespace {

struct Worker {
    std::mutex mutex;
    std::condition_variable changed;
    const std::function<void()>* call = nullptr;
    bool started = false;

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return call != nullptr; });
            (*call)();
            call = nullptr;
            changed.notify_all();
        }
    }

    void run(const std::function<void()>& job) {
        std::unique_lock lock(mutex);
        call = &job;
        changed.notify_all();
        changed.wait(lock, [this] { return call == nullptr; });
    }
};

// Made once and never ended: the thread only waits between calls, and the
// process's exit ends it. It starts with every signal blocked, so that the
// signals the process takes through its signalfd never go to it instead.
Worker* startWorker() {
    auto* worker = new Worker;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        std::thread([worker] { worker->serve(); }).detach();
        worker->started = true;
    } catch (const std::system_error&) {
        // No thread: calls run on the caller's.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return worker;
}

} // namespace

void ChannelRecordsThread::run(const std::function<void()>& call) {
    static Worker* const worker = startWorker();
    if (!worker->started) {
        call();
        return;
    }
    worker->run(call);
}

} // namespace wendar::kestrossh
