#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>

namespace wendar::test {

// Makes `wanted` the number the next new process gets, where this program runs
// in a PID namespace of its own (see in-own-pid-namespace.sh): the counter it
// rewinds is then its own. Anywhere else it leaves the counter alone, as every
// other program on the machine draws from it, and answers false.
inline bool chooseNextProcessNumber(pid_t wanted) {
    if (std::getenv("WENDAR_OWN_PID_NAMESPACE") == nullptr || wanted < 2) {
        return false;
    }
    std::ofstream next("/proc/sys/kernel/ns_last_pid");
    next << wanted - 1;
    next.close();
    return !next.fail();
}

} // namespace wendar::test
