#pragma once

#include <optional>
#include <string>

namespace wendar {

// The absolute path with every link, "." and ".." resolved; none when the
// path or a folder on it does not exist or cannot be read.
std::optional<std::string> realPath(const std::string& path);

} // namespace wendar
