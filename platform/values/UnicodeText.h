#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendar {

// Text helpers over UTF-8 strings with Unicode rules rather than the C locale's.
// All are pure and may be used on any thread.

// Whether the code point is white space or a line break: the Unicode space,
// line and paragraph separators (Zs, Zl, Zp) and the controls U+0009 to U+000D and
// U+0085.
bool isWhitespaceOrNewline(char32_t codePoint);

// The text without leading and trailing white space and line breaks.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// The text trimmed of white space and line breaks; none when there is no text or
// nothing is left.
std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text);

// Whether the text begins with a character that Unicode classes as a number
// (decimal digits of any script, letter numbers and other numbers: Nd, Nl, No).
bool startsWithNumericCharacter(std::string_view text);

// Full Unicode lower-casing (not limited to ASCII, independent of the locale).
// Bytes that are not valid UTF-8 are replaced by U+FFFD first.
std::string lowercased(std::string_view text);

// The text with the ASCII letters A to Z lower-cased and every other byte kept:
// for protocol words (schemes, header names, host names, file extensions) that
// compare without regard to ASCII case only.
std::string asciiLowercased(std::string_view text);

// The canonical composition (NFC) of the text, so that canonically equivalent
// texts become the same bytes; comparing the results byte by byte orders them by
// Unicode scalar values. Invalid UTF-8 is replaced by U+FFFD first.
std::string canonicallyComposed(std::string_view text);

// A key that orders texts the way the current locale (LC_COLLATE) orders them
// for a reader, without regard to case: compare keys byte by byte. Invalid
// UTF-8 is replaced by U+FFFD first.
std::string localizedCaseInsensitiveSortKey(std::string_view text);

// Compares two texts the way the current locale orders them for a reader,
// without regard to case: below, at or above 0 as a comes before, with or after
// b. Invalid UTF-8 is replaced by U+FFFD first.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

// The byte offsets of the grapheme boundaries (the places a text cursor may
// stand) of the text, from 0 to its size. A text that is not valid UTF-8 has a
// boundary at every byte.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The text with every byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD (so a cut through a character leaves one mark per stray byte).
std::string replacingInvalidUTF8(std::string_view text);

// The text with its control characters written out, for a log line that
// shows a value from outside: line breaks, escape codes and the other C0 and
// C1 controls become "\n", "\r", "\t" or "\xNN" ("\u{NN}" for C1), so that a
// value can neither end its line nor start another that looks like ours.
std::string escapingControlCharacters(std::string_view text);

} // namespace wendar
