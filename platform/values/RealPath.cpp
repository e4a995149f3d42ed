/*
 * Lets realpath allocate the resolved path, copies it into a string and releases the buffer with
 * free.
 */
#include "platform/values/RealPath.h"

#include <cstdlib>
#include <memory>

namespace wendar {

std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

} // namespace wendar
