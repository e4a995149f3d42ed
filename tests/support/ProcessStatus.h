#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace wendar::test {

// What /proc tells of one process, for checks on peers a test started.

// Alive: not ended, whether or not it was reaped yet (a zombie may wait long
// for a reaper in a container).
bool processAlive(pid_t pid);

// A value in KiB from /proc/<pid>/status ("VmRSS", "VmHWM", ...); -1 when the
// process or the field is gone.
long statusKilobytes(pid_t pid, const std::string& field);

// The resident memory of a process (VmRSS), in KiB; -1 when it is gone.
long residentKilobytes(pid_t pid);

// CPU time (user + system, in clock ticks) the process has used so far; -1
// when it is gone.
long cpuTicks(pid_t pid);

// What the threads of a process did that a busy machine does not shrink, as it
// shrinks the CPU time they get: how long they were runnable (on a CPU or
// waiting for one) and how often they woke from a sleep. A process that spins
// is runnable all the time however many others share the CPUs, and one that
// polls again and again wakes again and again; one that waits does neither.
struct ProcessActivity {
    std::chrono::nanoseconds runnable{0};
    long wakeUps = 0;
};
// Summed over the threads living now; none when the process is gone or the
// kernel keeps no scheduling figures.
std::optional<ProcessActivity> processActivity(pid_t pid);

} // namespace wendar::test
