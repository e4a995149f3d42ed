/*
 * Provides Unicode-aware text helpers over UTF-8, built mostly on GLib, with Pango for grapheme
 * boundaries. A local decoder, decodeAt, is used by trimming, the numeric check and
 * replacingInvalidUTF8. Case mapping and normalisation first repair invalid input with GLib's own
 * replacement, and comparison and sort keys first run the input through replacingInvalidUTF8.
 * Every function works only on its arguments and keeps no shared state.
 */
#include "platform/values/UnicodeText.h"

#include "platform/values/AsciiText.h"

#include <glib.h>
#include <pango/pango.h>

#include <memory>

namespace wendar {

namespace {

struct GFreeDeleter {
    void operator()(char* text) const { g_free(text); }
};
using GString = std::unique_ptr<char, GFreeDeleter>;

// The code point that starts at text[i] and its length in bytes; length 0 when
// the bytes there are not valid UTF-8.
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t i) {
    // For example, "é" is C3 A9. C3 & E0 is C0, which gives length 2 and the value 3. The next
    // step gives 3 << 6 | 0x29, which is 0xE9. Overlong forms and surrogates are not refused here;
    // replacingInvalidUTF8 checks for them.
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length;
    char32_t value;
    if (lead < 0x80) {
        return {lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return {0, 0};
    }
    if (i + length > text.size()) {
        return {0, 0};
    }
    for (size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        if ((byte & 0xC0) != 0x80) {
            return {0, 0};
        }
        value = value << 6 | (byte & 0x3F);
    }
    return {value, length};
}

std::string validUTF8(std::string_view text) {
    // Valid text is copied as it is. Otherwise g_utf8_make_valid replaces each invalid sequence
    // with U+FFFD.
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
        return std::string(text);
    }
    GString valid(g_utf8_make_valid(text.data(), gssize(text.size())));
    return valid.get();
}

} // namespace

bool isWhitespaceOrNewline(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // U+2000 to U+200A are the other Zs spaces, from the en quad to the hair space.
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const auto [codePoint, length] = decodeAt(text, begin);
        // Trimming from the front stops at the first byte that does not decode, so invalid bytes
        // are never removed.
        if (length == 0 || !isWhitespaceOrNewline(codePoint)) {
            break;
        }
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        size_t start = end - 1;
        // Steps back over at most three continuation bytes, and never past begin, to find where
        // the last code point starts.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
            --start;
        }
        const auto [codePoint, length] = decodeAt(text, start);
        // If the decoded length does not reach exactly to end, the bytes there are stray
        // continuation bytes or a cut sequence. Trimming from the back stops there.
        if (length != end - start || !isWhitespaceOrNewline(codePoint)) {
            break;
        }
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::string trimmed = trimmingWhitespaceAndNewlines(*text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

bool startsWithNumericCharacter(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    const auto [codePoint, length] = decodeAt(text, 0);
    // Text that begins with invalid UTF-8 is never counted as starting with a number.
    if (length == 0) {
        return false;
    }
    switch (g_unichar_type(codePoint)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

// Not g_utf8_strdown: it follows the C locale, and in Turkish or Azeri turns
// "I" into the dotless "ı" ("FILE" becomes "fıle"), in Lithuanian adds dots.
std::string lowercased(std::string_view text) {
    const std::string valid = validUTF8(text);
    const char* const end = valid.data() + valid.size();
    std::string lower;
    lower.reserve(valid.size());
    // valid is well-formed UTF-8, so g_utf8_next_char always lands on the start of a character and
    // stops exactly at end.
    for (const char* p = valid.data(); p < end; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c == 0x0130) {
            lower += "i\u0307"; // İ: i and a combining dot above, its full lower case
            continue;
        }
        gunichar mapped = g_unichar_tolower(c);
        if (c == 0x03A3) {
            // Σ ends a word as ς: where no letter follows, as GLib tells them apart.
            const char* next = g_utf8_next_char(p);
            mapped = next < end && g_unichar_isalpha(g_utf8_get_char(next)) ? 0x03C3 : 0x03C2;
        }
        // g_unichar_to_utf8 writes at most six bytes, and its return value is the number it wrote.
        char encoded[6];
        lower.append(encoded, size_t(g_unichar_to_utf8(mapped, encoded)));
    }
    return lower;
}

std::string asciiLowercased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = asciiLowercase(c);
    }
    return lower;
}

std::string canonicallyComposed(std::string_view text) {
    const std::string valid = validUTF8(text);
    GString composed(g_utf8_normalize(valid.data(), gssize(valid.size()), G_NORMALIZE_NFC));
    // If normalisation fails and g_utf8_normalize returns null, the repaired but uncomposed text
    // is returned.
    return composed ? std::string(composed.get()) : valid;
}

std::string replacingInvalidUTF8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto [codePoint, length] = decodeAt(text, i);
        // The extra tests refuse what decodeAt lets through. That covers values above U+10FFFF,
        // surrogates, and overlong forms such as C0 80 for U+0000.
        const bool valid = length != 0 && codePoint <= 0x10FFFF && !(codePoint >= 0xD800 && codePoint <= 0xDFFF) &&
                           !(length == 2 && codePoint < 0x80) && !(length == 3 && codePoint < 0x800) &&
                           !(length == 4 && codePoint < 0x10000);
        if (valid) {
            result.append(text.substr(i, length));
            i += length;
        } else {
            // The UTF-8 encoding of U+FFFD.
            result.append("\xEF\xBF\xBD");
            // Each bad byte is replaced on its own. A three-byte sequence cut to E2 82 becomes two
            // U+FFFD marks.
            i += 1;
        }
    }
    return result;
}

std::string escapingControlCharacters(std::string_view text) {
    static const char* const digits = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte == '\n') {
            escaped += "\\n";
        } else if (byte == '\r') {
            escaped += "\\r";
        } else if (byte == '\t') {
            escaped += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            escaped += "\\x";
            escaped += digits[byte >> 4];
            escaped += digits[byte & 0xF];
        } else if (byte == 0xC2 && index + 1 < text.size() && static_cast<unsigned char>(text[index + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[index + 1]) <= 0x9F) {
            // U+0080 to U+009F in UTF-8: the C1 controls, CSI among them.
            const auto second = static_cast<unsigned char>(text[++index]);
            escaped += "\\u{";
            escaped += digits[second >> 4];
            escaped += digits[second & 0xF];
            escaped += "}";
        } else {
            escaped += char(byte);
        }
    }
    return escaped;
}

std::string localizedCaseInsensitiveSortKey(std::string_view text) {
    const std::string valid = replacingInvalidUTF8(text);
    // Case folding comes before the collation key, so "A" and "a" give the same key.
    std::unique_ptr<gchar, decltype(&g_free)> folded(g_utf8_casefold(valid.data(), gssize(valid.size())), g_free);
    std::unique_ptr<gchar, decltype(&g_free)> key(g_utf8_collate_key(folded.get(), -1), g_free);
    return key.get();
}

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    const std::string validA = replacingInvalidUTF8(a);
    const std::string validB = replacingInvalidUTF8(b);
    GString foldedA(g_utf8_casefold(validA.data(), gssize(validA.size())));
    GString foldedB(g_utf8_casefold(validB.data(), gssize(validB.size())));
    // Both sides are repaired and folded the same way as in localizedCaseInsensitiveSortKey, so
    // this comparison agrees with comparing those keys.
    return g_utf8_collate(foldedA.get(), foldedB.get());
}

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries;
    // Empty text gives only the boundary 0. Invalid UTF-8 gives every offset from 0 to its size.
    if (text.empty() || !g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
        for (std::size_t i = 0; i <= text.size(); i++) { // not UTF-8: bytes are all there is
            boundaries.push_back(i);
        }
        return boundaries;
    }
    const glong characters = g_utf8_strlen(text.data(), gssize(text.size()));
    // Pango fills one attribute per character, plus one for the position after the last character.
    std::vector<PangoLogAttr> attributes(static_cast<std::size_t>(characters) + 1);
    pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(),
                        attributes.data(), static_cast<int>(attributes.size()));
    const char* position = text.data();
    for (glong i = 0; i <= characters; i++) {
        // The end offset is always included, whatever Pango reports for that position.
        if (attributes[static_cast<std::size_t>(i)].is_cursor_position || i == characters) {
            boundaries.push_back(static_cast<std::size_t>(position - text.data()));
        }
        if (i < characters) {
            position = g_utf8_next_char(position);
        }
    }
    return boundaries;
}

} // namespace wendar
