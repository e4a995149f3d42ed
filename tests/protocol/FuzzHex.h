/*
 * Turns spaced hex text into bytes for the fuzz targets' seed payloads.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "81 00000001" -> bytes, for the fuzz targets' seed payloads.
inline std::vector<uint8_t> fuzzHex(const char* text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (const char* p = text; *p; ++p) {
        if (*p != ' ') {
            digits += *p;
        }
    }
    // Each pair of digits becomes one byte, and a lone final digit is dropped because i + 1 must
    // stay below the size.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}
