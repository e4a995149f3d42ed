/*
 * Finds the resources folder relative to the running executable through /proc/self/exe, returning
 * an empty path when that link can't be read.
 */
#include "app/shell/ApplicationResources.h"

#include <system_error>

namespace wendar {

std::filesystem::path applicationResourcesFolder() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return (executable.parent_path() / ".." / "share" / "wendar" / "resources").lexically_normal();
}

} // namespace wendar
