#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendar {

// Field encodings shared by both directions of the KestroSSH socket protocol
// (the application encodes client messages and decodes server messages;
// KestroSSH does the mirror image). Big-endian integers, u16-counted UTF-8
// strings, u32-counted data, and optionals with one presence byte.

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Appends fields to a payload. Throws KestroSSHSocketMessageError::encodingFailure
// for a string that is not UTF-8 or longer than 65535 bytes, and for data longer
// than 4294967295 bytes; the caller then drops the whole buffer.
class KestroSSHMessageWriter {
public:
    explicit KestroSSHMessageWriter(uint8_t type) { bytes_.push_back(type); }

    void appendU8(uint8_t value) { bytes_.push_back(value); }
    void appendU32(uint32_t value);
    void appendI32(int32_t value) { appendU32(static_cast<uint32_t>(value)); }
    void appendString(std::string_view text);
    void appendData(std::span<const uint8_t> data);
    void appendOptionalString(const std::optional<std::string>& text);
    void appendOptionalData(const std::optional<std::vector<uint8_t>>& data);

    std::vector<uint8_t> take() && { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// Reads fields from a payload, front to back. Every read that needs more bytes
// than remain, and a string whose bytes are not UTF-8, throws
// KestroSSHSocketMessageError::truncatedPayload. Does not own the bytes.
class KestroSSHMessageReader {
public:
    explicit KestroSSHMessageReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint8_t readU8();
    uint32_t readU32();
    int32_t readI32() { return static_cast<int32_t>(readU32()); }
    std::string readString();
    std::vector<uint8_t> readData();
    std::optional<std::string> readOptionalString();
    std::optional<std::vector<uint8_t>> readOptionalData();

    size_t remaining() const { return bytes_.size() - offset_; }

private:
    std::span<const uint8_t> take(size_t count);

    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

} // namespace wendar
