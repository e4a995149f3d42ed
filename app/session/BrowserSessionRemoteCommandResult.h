#pragma once

#include <cstdint>
#include <string>

namespace wendar {

// The outcome of a one-off shell command on the server. No equality.
struct BrowserSessionRemoteCommandResult {
    std::string output; // standard output
    // Standard error. (glibc defines `stderr` as a macro naming itself, so the
    // member name is safe next to <cstdio>.)
    std::string stderr;
    std::int32_t exitStatus = 0;
};

} // namespace wendar
