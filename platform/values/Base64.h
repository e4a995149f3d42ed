#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendar {

// A byte buffer, as stored data and favicons are kept in memory.
using Bytes = std::vector<std::uint8_t>;

// Standard Base64 (RFC 4648 alphabet), padded with "=", no line breaks.
std::string base64Encoded(const Bytes& bytes);

// The strict inverse of base64Encoded: the text must be whole groups of four
// characters of the standard alphabet with at most two "=" at the very end.
// White space, line breaks, the URL-safe alphabet or missing padding make it
// fail (none), so that a damaged stored value is noticed instead of being read
// as different bytes.
std::optional<Bytes> base64Decoded(std::string_view text);

} // namespace wendar
