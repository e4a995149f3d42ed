#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace wendar {

// Mixes one more hash value into a running hash (for records that hash several
// fields together).
inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T> void hashCombineValue(std::size_t& seed, const T& value) {
    hashCombine(seed, std::hash<T>()(value));
}

// A hash of raw bytes (byte buffers have no std::hash of their own).
template <typename Bytes> std::size_t hashBytes(const Bytes& bytes) {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace wendar
