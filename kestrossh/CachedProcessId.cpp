/*
 * Replaces the C library's getpid with one that asks the kernel through the raw system call and,
 * after install(), keeps the answer in an atomic; install()'s fork handler zeroes it in the child,
 * so the child asks again.
 */
#include "kestrossh/CachedProcessId.h"

#include <atomic>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// 0 until installed, and in a child until it asks.
std::atomic<pid_t> knownId{0};
std::atomic<bool> installed{false};

void forgetInChild() {
    knownId.store(0, std::memory_order_relaxed);
}

} // namespace

extern "C" pid_t getpid() noexcept {
    pid_t id = knownId.load(std::memory_order_relaxed);
    if (id != 0) {
        return id;
    }
    id = pid_t(::syscall(SYS_getpid));
    // Before install() there is no fork handler to clear a kept id in a child, so nothing is kept.
    if (installed.load(std::memory_order_relaxed)) {
        knownId.store(id, std::memory_order_relaxed);
    }
    return id;
}

namespace wendar::kestrossh {

void CachedProcessId::install() {
    if (!installed.exchange(true)) {
        ::pthread_atfork(nullptr, nullptr, forgetInChild);
    }
}

} // namespace wendar::kestrossh
