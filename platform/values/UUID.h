#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendar {

// A 128-bit universally unique identifier (RFC 4122), a plain value.
class UUID {
public:
    // A new random (version 4) identifier from the kernel's random source.
    static UUID random();
    // Reads the 36-character form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", hexadecimal
    // digits in either case; anything else is none.
    static std::optional<UUID> parse(std::string_view text);

    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // The canonical text: upper-case digits, hyphens after the 8th, 12th, 16th and
    // 20th digit. Stored records and log lines use it.
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_;
};

} // namespace wendar

template <> struct std::hash<wendar::UUID> {
    size_t operator()(const wendar::UUID& uuid) const noexcept {
        size_t value = 0;
        for (auto byte : uuid.bytes()) {
            value = value * 131 + byte;
        }
        return value;
    }
};
