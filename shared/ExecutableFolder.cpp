/*
 * Resolves the running executable through the /proc/self/exe link and returns the part before its
 * last slash, or "." when readlink fails.
 */
#include "shared/ExecutableFolder.h"

#include <unistd.h>

#include <climits>

namespace wendar {

std::string executableFolder() {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string executable(path, size_t(length));
    return executable.substr(0, executable.rfind('/'));
}

} // namespace wendar
