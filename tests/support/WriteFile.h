#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendar::test {

// Writes content to the file at path, in place of what it held, and gives it
// mode when one is given. Throws "cannot write <path>" when the file cannot be
// written whole, so a test never goes on without the file it set up.
void writeFile(const std::string& path, std::string_view content, std::optional<mode_t> mode = std::nullopt);
void writeFile(const std::string& path, const std::vector<std::uint8_t>& content,
               std::optional<mode_t> mode = std::nullopt);

} // namespace wendar::test
