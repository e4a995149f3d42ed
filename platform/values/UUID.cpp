#include "platform/values/UUID.h"

#include <glib.h>

#include <memory>

namespace wendar {

UUID UUID::random() {
    // GLib draws the bytes from its cryptographically strong source and sets the
    // version 4 and RFC 4122 variant bits.
    const std::unique_ptr<gchar, decltype(&g_free)> text(g_uuid_string_random(), g_free);
    return *parse(text.get());
}

std::optional<UUID> UUID::parse(std::string_view text) {
    const std::string terminated(text);
    // A text with a NUL inside would pass the check on its first part only.
    if (terminated.size() != 36 || !g_uuid_string_is_valid(terminated.c_str())) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    size_t digit = 0;
    for (char c : terminated) {
        if (c == '-') {
            continue;
        }
        bytes[digit / 2] = uint8_t(bytes[digit / 2] << 4 | g_ascii_xdigit_value(c));
        ++digit;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[bytes_[i] >> 4];
        text += digits[bytes_[i] & 0x0F];
    }
    return text;
}

} // namespace wendar
