#pragma once

namespace wendar::test {

// The system's python3 (tools/debian-packages.txt), for the scripts tests run
// on this machine: the first python3 in PATH may be a version manager's shim,
// which runs a dozen scripts before python starts and takes seconds on a busy
// machine.
inline constexpr const char* systemPython = "/usr/bin/python3";

} // namespace wendar::test
