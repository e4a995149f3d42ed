#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace wendar::test {

// Whether this program runs in the PID namespace that in-own-pid-namespace.sh
// made for it. The script names that namespace in WENDAR_OWN_PID_NAMESPACE (as
// /proc/self/ns/pid reads there) and starts its first process with the name
// set. A program that only inherited the variable, or had it exported by hand,
// runs in another namespace, or in one whose first process (the machine's or a
// container's init) the script never started.
inline bool runsInItsOwnPidNamespace() {
    const char* mark = std::getenv("WENDAR_OWN_PID_NAMESPACE");
    if (mark == nullptr) {
        return false;
    }
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/self/ns/pid", error).string() != mark || error) {
        return false;
    }
    std::ifstream firstProcessEnvironment("/proc/1/environ");
    const std::string expected = std::string("WENDAR_OWN_PID_NAMESPACE=") + mark;
    for (std::string variable; std::getline(firstProcessEnvironment, variable, '\0');) {
        if (variable == expected) {
            return true;
        }
    }
    return false;
}

// Makes `wanted` the number the next new process gets, where this program runs
// in a PID namespace of its own: the counter it rewinds is then its own.
// Anywhere else it leaves the counter alone, as every other program on the
// machine draws from it, and answers false.
inline bool chooseNextProcessNumber(pid_t wanted) {
    if (wanted < 2 || !runsInItsOwnPidNamespace()) {
        return false;
    }
    std::ofstream next("/proc/sys/kernel/ns_last_pid");
    next << wanted - 1;
    next.close();
    return !next.fail();
}

} // namespace wendar::test
