#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace wendar::test {

// A process as found in /proc. The start time tells a process apart from a
// later one that got the same pid, so a fixture never signals a stranger.
struct ProcessIdentity {
    pid_t pid = 0;
    unsigned long long startTime = 0;
    bool operator==(const ProcessIdentity&) const = default;
};

// Helpers for fixtures whose peers start processes outside their own process
// group (sshd's per-connection processes, a login's shell).
class ProcessList {
public:
    // Every living descendant of pid (children, their children, ...).
    static std::vector<ProcessIdentity> descendantsOf(pid_t pid);
    // Every living process whose real or effective user is uid and that lives in
    // this process's PID and mount namespaces: the same number may be a
    // stranger's in a container or another namespace, and is never ours there.
    static std::vector<ProcessIdentity> ownedBy(uid_t uid);
    // Every living process that this process can see, in its PID namespace or
    // one below it, whose real or effective user is uid: for checks only, never
    // to signal (see ownedBy).
    static std::vector<ProcessIdentity> seenOwnedBy(uid_t uid);
    // Whether the process is still the one noted, alive.
    static bool stillRuns(const ProcessIdentity& process);
    // SIGKILLs each process that is still the same process.
    static void kill(const std::vector<ProcessIdentity>& processes);
    // SIGTERM to each, then SIGKILL to those still there after grace.
    static void stop(const std::vector<ProcessIdentity>& processes,
                     std::chrono::milliseconds grace = std::chrono::seconds(1));
    // SIGKILLs every process of ownedBy(uid) until none is left (processes may
    // fork while being killed). For throwaway users only.
    static void killAllOwnedBy(uid_t uid);
    // Waits up to a minute until pid has ended and been reaped by its parent
    // (gone from /proc; a zombie stays there). False when it is still there.
    static bool waitUntilReaped(pid_t pid);
    // The threads of a living process.
    static std::size_t threadCount(pid_t pid);
};

} // namespace wendar::test
