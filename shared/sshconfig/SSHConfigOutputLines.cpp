/*
 * Splits ssh -G output into lines at each newline character, then turns each line into a
 * lower-cased keyword and its value, dropping lines that do not have both. The results own copies
 * of their text, so the output may be freed afterwards.
 */
#include "shared/sshconfig/SSHConfigOutputLines.h"

#include "platform/values/AsciiText.h"

#include <optional>

namespace wendar {

namespace {

// The length of the newline character at the start of the text, 0 when there is none.
size_t newlineLength(std::string_view text) {
    // Reads byte 0 without a size check, so it needs non-empty text; splitLines only calls it at
    // an index below the size. The range 0x0A to 0x0D is LF, VT, FF and CR.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(0) >= 0x0A && byte(0) <= 0x0D) {
        return 1;
    }
    if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) == 0x85) { // NEL
        return 2;
    }
    if (text.size() >= 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) {
        return 3; // line or paragraph separator
    }
    return 0;
}

// The pieces are views into text. "a\r\nb" gives "a", "" and "b"; a trailing newline or an empty
// input gives one empty last piece, which keyAndValue drops.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (const size_t length = newlineLength(text.substr(i))) {
            lines.push_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::optional<SSHConfigOutputLine> keyAndValue(std::string_view line) {
    // Only spaces separate; a tab stays in the key. "  User alice" gives key "user" and value
    // "alice"; "Port" and "Port " give nothing. Further spaces stay in the value: "a  b" gives
    // value " b".
    const size_t keyStart = line.find_first_not_of(' ');
    if (keyStart == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t keyEnd = line.find(' ', keyStart);
    if (keyEnd == std::string_view::npos || keyEnd + 1 >= line.size()) {
        return std::nullopt;
    }
    std::string key(line.substr(keyStart, keyEnd - keyStart));
    for (char& c : key) {
        c = asciiLowercase(c);
    }
    return SSHConfigOutputLine{std::move(key), std::string(line.substr(keyEnd + 1))};
}

} // namespace

std::vector<SSHConfigOutputLine> sshConfigOutputLines(std::string_view output) {
    std::vector<SSHConfigOutputLine> lines;
    for (const std::string_view line : splitLines(output)) {
        if (auto pair = keyAndValue(line)) {
            lines.push_back(std::move(*pair));
        }
    }
    return lines;
}

} // namespace wendar
