/*
 * Builds each log line whole and writes it to standard error, retrying interrupted and short
 * writes. Long texts are cut for display, and debug lines depend on an environment variable read
 * once.
 */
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

std::string shortened(std::string_view text) {
    constexpr size_t shownWhole = 128;
    constexpr size_t shownStart = 64;
    if (text.size() <= shownWhole) {
        return std::string(text);
    }
    size_t cut = shownStart;
    // Backs off continuation bytes so the cut falls on a character start: if byte 64 continues a
    // character that begins at 63, 63 bytes are kept.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut; // not inside a UTF-8 character
    }
    return std::string(text.substr(0, cut)) + "… (" + std::to_string(text.size()) + " bytes)";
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
