/*
 * Converts between bytes and Base64 through GLib, refusing to decode any text that fails a strict
 * shape check first.
 */
#include "platform/values/Base64.h"

#include <glib.h>

#include <memory>

namespace wendar {

namespace {

bool isAlphabetCharacter(char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '/';
}

// GLib's decoder skips characters outside the alphabet and reads any padding,
// so the text is held to the strict form first.
bool isStrictBase64(std::string_view text) {
    // Empty text passes, with no padding and nothing to check.
    if (text.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    // "QQ==" counts 2 and checks only "QQ"; "Q===" counts 3 and fails. An "=" before the tail is
    // outside the alphabet and fails.
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > 2) {
        return false;
    }
    for (size_t i = 0; i < text.size() - padding; ++i) {
        if (!isAlphabetCharacter(text[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string base64Encoded(const Bytes& bytes) {
    // The unique_ptr frees GLib's string once it is copied into the result.
    const std::unique_ptr<gchar, decltype(&g_free)> text(g_base64_encode(bytes.data(), bytes.size()), g_free);
    return text.get();
}

std::optional<Bytes> base64Decoded(std::string_view text) {
    if (!isStrictBase64(text)) {
        return std::nullopt;
    }
    if (text.empty()) {
        return Bytes();
    }
    // GLib reads a NUL-terminated string, which a string_view need not be.
    const std::string terminated(text);
    gsize length = 0;
    const std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(terminated.c_str(), &length), g_free);
    return Bytes(bytes.get(), bytes.get() + length);
}

} // namespace wendar
