/*
 * Hashes bytes to SHA-256 hex through GLib, and checks that a text has exactly that form.
 */
#include "platform/values/ContentDigest.h"

#include <glib.h>

namespace wendar {

std::string sha256Hex(const Bytes& bytes) {
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes.data(), bytes.size());
    std::string text(digest);
    g_free(digest);
    return text;
}

bool isSHA256Hex(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        // Uppercase digits fail too, so only text sha256Hex could give passes.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace wendar
