#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// Writes bytes to a new file at path that only its owner may read (mode 0600,
// whatever the umask): the bytes go to a temporary file beside it, reach the
// disk, and are renamed into place, so the path never holds a partial file.
// Returns the failure's text, or none; a failure leaves no file behind. Blocks;
// any thread.
std::optional<std::string> writePrivateFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Creates the folder and its missing parents, each new one readable only by its
// owner (0700). Returns the failure's text, or none.
std::optional<std::string> createPrivateFolder(const std::string& path);

} // namespace wendar
