#pragma once

#include <sys/types.h>

#include <memory>

namespace wendar {

// A hold on one process that stays with that process: a pidfd. Its process
// number may be handed to another process once the process has ended and been
// reaped; the handle never follows it there, so signalling through it reaches
// the process it was opened for or nothing. The descriptor turns readable when
// the process ends.
//
// Not copyable; share it through a shared_ptr. Thread-safe (the descriptor is
// fixed for the handle's life).
class ProcessHandle {
public:
    // Opens a handle on the process with this number; null (errno set) when no
    // such process exists. The caller must know that the number names the process
    // it means (for example, one it was just told of): the open itself is the last
    // moment a bare number is trusted.
    static std::shared_ptr<ProcessHandle> open(pid_t pid);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    pid_t processID() const { return pid_; }
    int fileDescriptor() const { return fd_; }
    // True once the process has ended (also while it waits to be reaped).
    bool hasEnded() const;
    // Sends signal to the process; false (errno set) when it has ended.
    bool sendSignal(int signal) const;
    // Reaps the process when it is a child of ours that has ended; does nothing otherwise.
    void reapIfEndedChild() const;

private:
    ProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

    const pid_t pid_;
    const int fd_;
};

} // namespace wendar
