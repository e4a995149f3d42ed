#pragma once

namespace wendar {

// Character classes and case mappings of ASCII alone, for protocol and file
// format text (method names, schemes, keys, numbers). The <cctype> functions
// follow the C locale, which the application sets from the user's at start-up:
// in Turkish toupper('i') stays 'i' (its capital İ fits no byte) and
// tolower('I') stays 'I'. These give the same answer in every locale. All are
// pure and may be used on any thread.

constexpr bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool isAsciiHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Space, tab, line feed, vertical tab, form feed and carriage return: what
// isspace() finds in the "C" locale.
constexpr bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr char asciiLowercase(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

constexpr char asciiUppercase(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

} // namespace wendar
