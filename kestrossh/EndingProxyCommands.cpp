#include "kestrossh/EndingProxyCommands.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace wendar::kestrossh {

namespace {

// True once the program behind pidfd is reaped; waits for it to exit when
// block is set.
bool reap(int pidfd, bool block) {
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, pidfd, &info, WEXITED | (block ? 0 : WNOHANG)) == 0) {
            return info.si_pid != 0;
        }
        if (errno != EINTR) {
            return true; // nothing to reap: SIGCHLD was ignored when KestroSSH started
        }
    }
}

// The leader is unreaped: its number still names its group.
void sendToGroup(pid_t leader, int signalNumber) {
    ::kill(-leader, signalNumber);
}

bool hasExited(int pidfd) {
    pollfd exited{pidfd, POLLIN, 0};
    return ::poll(&exited, 1, 0) > 0;
}

} // namespace

EndingProxyCommands::~EndingProxyCommands() {
    for (auto& [pidfd, entry] : ending_) {
        // Deadlines are absolute: all of them together wait the grace at most.
        pollfd exited{pidfd, POLLIN, 0};
        int ready = 0;
        while (true) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(entry.killAt - EventLoop::Clock::now());
            ready = ::poll(&exited, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready >= 0 || errno != EINTR) {
                break;
            }
        }
        if (ready <= 0) {
            log_.log("ProxyCommand killed", "the ProxyCommand (process " + std::to_string(entry.pid) +
                                                ") did not end on SIGTERM: killing it as KestroSSH ends");
        }
        sendToGroup(entry.pid, SIGKILL);
        reap(pidfd, true);
        if (entry.watchId != 0) {
            loop_.unwatch(entry.watchId);
        }
        if (entry.killTimer != 0) {
            loop_.cancelTimer(entry.killTimer);
        }
        ::close(pidfd);
    }
}

void EndingProxyCommands::end(pid_t pid, int pidfd) {
    sendToGroup(pid, SIGTERM);
    Ending entry{pid, 0, 0, EventLoop::Clock::now() + grace};
    entry.watchId = loop_.watch(pidfd, POLLIN, [this, pidfd](short) { leaderExited(pidfd); });
    entry.killTimer = loop_.addTimer(grace, [this, pidfd] { kill(pidfd); });
    ending_.emplace(pidfd, entry);
}

void EndingProxyCommands::leaderExited(int pidfd) {
    auto it = ending_.find(pidfd);
    if (it == ending_.end()) {
        return;
    }
    if (it->second.killed) {
        reap(pidfd, false);
        forget(pidfd);
        return;
    }
    // What it started may still be ending: the group keeps its grace. The
    // pidfd stays readable, so it is watched no longer.
    loop_.unwatch(it->second.watchId);
    it->second.watchId = 0;
}

void EndingProxyCommands::kill(int pidfd) {
    auto it = ending_.find(pidfd);
    if (it == ending_.end()) {
        return;
    }
    it->second.killTimer = 0;
    it->second.killed = true;
    const bool exited = hasExited(pidfd);
    if (!exited) {
        log_.log("ProxyCommand killed", "the ProxyCommand (process " + std::to_string(it->second.pid) +
                                            ") did not end within " + std::to_string(grace.count()) +
                                            " ms of SIGTERM: killing it");
    }
    sendToGroup(it->second.pid, SIGKILL);
    if (exited) {
        reap(pidfd, false);
        forget(pidfd);
    }
    // Otherwise reaped once its pidfd tells that it is gone.
}

void EndingProxyCommands::forget(int pidfd) {
    auto it = ending_.find(pidfd);
    if (it == ending_.end()) {
        return;
    }
    if (it->second.watchId != 0) {
        loop_.unwatch(it->second.watchId);
    }
    if (it->second.killTimer != 0) {
        loop_.cancelTimer(it->second.killTimer);
    }
    ending_.erase(it);
    ::close(pidfd);
}

} // namespace wendar::kestrossh
