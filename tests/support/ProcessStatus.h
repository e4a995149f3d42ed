#pragma once

#include <sys/types.h>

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

} // namespace wendar::test
