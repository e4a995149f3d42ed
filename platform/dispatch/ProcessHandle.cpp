/*
 * Holds a process through its pidfd, opened with raw system calls, and answers through that
 * descriptor: whether the process ended, signalling it, reaping it.
 */
#include "platform/dispatch/ProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace wendar {

std::shared_ptr<ProcessHandle> ProcessHandle::open(pid_t pid) {
    // Zero and negative numbers never name a single process, so they fail as a missing process
    // would.
    if (pid <= 0) {
        errno = ESRCH;
        return nullptr;
    }
    // Debian 12's C library has no wrappers for the pidfd calls.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return nullptr;
    }
    return std::shared_ptr<ProcessHandle>(new ProcessHandle(pid, fd));
}

ProcessHandle::~ProcessHandle() {
    ::close(fd_);
}

bool ProcessHandle::hasEnded() const {
    // A zero timeout only checks readiness and never waits; readable means the process has ended.
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

bool ProcessHandle::sendSignal(int signal) const {
    return ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
}

void ProcessHandle::reapIfEndedChild() const {
    // WNOHANG keeps this from blocking; the result is ignored.
    siginfo_t info{};
    ::waitid(P_PIDFD, id_t(fd_), &info, WEXITED | WNOHANG);
}

} // namespace wendar
