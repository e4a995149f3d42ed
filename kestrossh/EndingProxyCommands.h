#pragma once

#include "kestrossh/ComplaintLog.h"
#include "kestrossh/EventLoop.h"

#include <sys/types.h>

#include <chrono>
#include <map>

namespace wendar::kestrossh {

// The ProxyCommands of sessions that are gone, from the SIGTERM each got until
// it is reaped. Some never end on SIGTERM or take long after their input ends
// (a wrapper that traps TERM to clean up, a tunnel that closes gracefully): one
// still running after the grace gets SIGKILL. Each is reaped from the loop as
// it exits, so that neither a Disconnect nor the next login nor any request
// waits for it. Each leads a process group of its own: the signals go to the
// whole group, and the group gets SIGKILL at the grace's end even when its
// leader exited sooner, so that nothing it started in the background is left
// running. The leader is reaped only then: until it is, its number cannot
// name another group. Lives on the loop's thread; log must outlive it.
class EndingProxyCommands {
public:
    static constexpr std::chrono::milliseconds grace{2000};

    EndingProxyCommands(EventLoop& loop, ComplaintLog& log) : loop_(loop), log_(log) {}
    // KestroSSH's end: waits for those still running at most until their grace
    // is over, then kills and reaps them. The loop no longer runs then.
    ~EndingProxyCommands();
    EndingProxyCommands(const EndingProxyCommands&) = delete;
    EndingProxyCommands& operator=(const EndingProxyCommands&) = delete;

    // Sends the program SIGTERM and takes over its pidfd, which it closes once
    // it has reaped the program.
    void end(pid_t pid, int pidfd);

private:
    struct Ending {
        pid_t pid;
        EventLoop::WatchId watchId;
        EventLoop::TimerId killTimer;
        EventLoop::Clock::time_point killAt;
        bool killed = false;
    };

    void leaderExited(int pidfd);
    void kill(int pidfd);
    void forget(int pidfd);

    EventLoop& loop_;
    ComplaintLog& log_;
    // By pidfd.
    std::map<int, Ending> ending_;
};

} // namespace wendar::kestrossh
