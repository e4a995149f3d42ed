#include "kestrossh/Log.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace wendar::kestrossh {

void logLine(std::string_view text) {
    std::string line = "KestroSSH: ";
    line.append(text);
    line.push_back('\n');
    size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // nowhere to report a failing log
        }
        written += static_cast<size_t>(n);
    }
}

bool debugLogging() {
    static const bool enabled = std::getenv("KESTROSSH_DEBUG") != nullptr;
    return enabled;
}

void debugLine(std::string_view text) {
    if (debugLogging()) {
        logLine(text);
    }
}

} // namespace wendar::kestrossh
