/*
 * Stands in for send and poll so that, while a GatheredSends scope is active, sends on the one
 * watched socket are appended to waitingBytes and a poll of it for writing is answered at once.
 * The destructor stops gathering and hands the buffer to the kernel without blocking. What the
 * kernel refuses stays queued ahead of later sends, which then queue too, until a send, flush or
 * scope end empties it.
 */
#include "kestrossh/GatheredSends.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define WENDAR_SANITIZED_INTERCEPTORS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WENDAR_SANITIZED_INTERCEPTORS 1
#endif

namespace {

// The socket whose sends are gathered or wait, -1 for none. Other threads
// only read it (their sends go straight through); the rest belongs to the
// loop's thread.
std::atomic<int> watchedFd{-1};
bool gathering = false;
std::vector<char> waitingBytes;
// Bytes before waitingFrom have already gone to the kernel; the vector is only trimmed in
// sendWaiting.
size_t waitingFrom = 0;
// A failure of the socket while bytes waited, told at the next send.
int failure = 0;

size_t waitingCount() {
    return waitingBytes.size() - waitingFrom;
}

void release() {
    // Keeps the socket watched while anything is pending, so a failure still reaches the next send
    // and queued bytes stay ahead of new ones.
    if (waitingCount() == 0 && !gathering && failure == 0) {
        waitingBytes.clear();
        waitingFrom = 0;
        watchedFd.store(-1, std::memory_order_relaxed);
    }
}

} // namespace

#ifndef WENDAR_SANITIZED_INTERCEPTORS

namespace {

// The next definitions in the lookup order (a preloaded library's, else the C
// library's), so that tools that stand in for them still see every call.
ssize_t nextSend(int fd, const void* data, size_t length, int flags) {
    static const auto next = reinterpret_cast<ssize_t (*)(int, const void*, size_t, int)>(dlsym(RTLD_NEXT, "send"));
    return next(fd, data, length, flags);
}

int nextPoll(struct pollfd* fds, nfds_t count, int timeout) {
    static const auto next = reinterpret_cast<int (*)(struct pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
    return next(fds, count, timeout);
}

void sendWaiting(int fd) {
    while (waitingCount() > 0 && failure == 0) {
        // MSG_DONTWAIT keeps this from blocking even on a blocking socket; MSG_NOSIGNAL turns a
        // closed peer into EPIPE instead of SIGPIPE.
        ssize_t n = nextSend(fd, waitingBytes.data() + waitingFrom, waitingCount(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            waitingFrom += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // A send that returns zero is taken as a broken pipe; the error is kept and reported
            // at the next send, not now.
            failure = n < 0 ? errno : EPIPE;
        }
    }
    if (waitingCount() == 0) {
        waitingBytes.clear();
        waitingFrom = 0;
    } else if (waitingFrom > waitingBytes.size() / 2) {
        waitingBytes.erase(waitingBytes.begin(), waitingBytes.begin() + std::ptrdiff_t(waitingFrom));
        waitingFrom = 0;
    }
}

} // namespace

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
    if (fd < 0 || fd != watchedFd.load(std::memory_order_relaxed)) {
        return nextSend(fd, data, length, flags);
    }
    // A stored failure sticks: every send on the socket fails with it until forget() clears it.
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    if (!gathering && waitingCount() == 0) {
        return nextSend(fd, data, length, flags);
    }
    // Behind what waits, whatever the kernel would take now.
    const char* bytes = static_cast<const char*>(data);
    waitingBytes.insert(waitingBytes.end(), bytes, bytes + length);
    if (!gathering) {
        sendWaiting(fd);
    }
    // Always the full length, even when the bytes only queued.
    return ssize_t(length);
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
    const int fd = watchedFd.load(std::memory_order_relaxed);
    // Another thread's poll never gets past the descriptor test.
    if (fd < 0 || count != 1 || fds[0].fd != fd || !gathering || !(fds[0].events & POLLOUT)) {
        return nextPoll(fds, count, timeout);
    }
    fds[0].revents = POLLOUT;
    return 1;
}

#endif

namespace wendar::kestrossh {

GatheredSends::GatheredSends(int fd) {
#ifndef WENDAR_SANITIZED_INTERCEPTORS
    int none = -1;
    // Takes the socket only if none is watched or it is already this one (holding an earlier
    // scope's remainder); a nested scope, or one for another socket, leaves active_ false.
    if (fd >= 0 && !gathering &&
        (watchedFd.compare_exchange_strong(none, fd, std::memory_order_relaxed) || none == fd)) {
        gathering = true;
        active_ = true;
    }
#else
    (void)fd;
#endif
}

GatheredSends::~GatheredSends() {
#ifndef WENDAR_SANITIZED_INTERCEPTORS
    const int fd = watchedFd.load(std::memory_order_relaxed);
    if (active_ && fd >= 0) {
        // Cleared first so that release() can drop the socket once everything has gone.
        gathering = false;
        sendWaiting(fd);
        release();
    }
#endif
}

size_t GatheredSends::waiting(int fd) {
    return fd >= 0 && fd == watchedFd.load(std::memory_order_relaxed) ? waitingCount() : 0;
}

void GatheredSends::flush(int fd) {
#ifndef WENDAR_SANITIZED_INTERCEPTORS
    if (fd >= 0 && fd == watchedFd.load(std::memory_order_relaxed)) {
        sendWaiting(fd);
        release();
    }
#else
    (void)fd;
#endif
}

bool GatheredSends::available() {
#ifndef WENDAR_SANITIZED_INTERCEPTORS
    return true;
#else
    return false;
#endif
}

bool GatheredSends::kernelTakesMore(int fd) {
    pollfd writable{fd, POLLOUT, 0};
#ifndef WENDAR_SANITIZED_INTERCEPTORS
    return nextPoll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT);
#else
    return ::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT);
#endif
}

void GatheredSends::forget(int fd) {
    // Does nothing while a scope gathers.
    if (fd >= 0 && fd == watchedFd.load(std::memory_order_relaxed) && !gathering) {
        waitingBytes.clear();
        waitingFrom = 0;
        failure = 0;
        release();
    }
}

} // namespace wendar::kestrossh
