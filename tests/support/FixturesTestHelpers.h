#pragma once

// Small file and process checks shared by the fixture tests.
#include "tests/support/ProcessStatus.h"
#include "tests/support/WriteFile.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace wendar::test {

inline bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A killed process may take a moment to leave /proc.
inline bool processGoneSoon(pid_t pid) {
    for (int i = 0; i < 500 && processAlive(pid); ++i) {
        ::usleep(10 * 1000);
    }
    return !processAlive(pid);
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

} // namespace wendar::test
