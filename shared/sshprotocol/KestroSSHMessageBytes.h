#pragma once

#include "shared/sshprotocol/SecretText.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

// Gives a message case its wire fields, in wire order, once: the encoder and
// the decoder of both directions walk this one list, so they cannot drift apart.
// The C++ type of a field decides its encoding (see KestroSSHMessageWriter).
#define WENDAR_MESSAGE_FIELDS(...)                                                                             \
    auto fields() { return std::tie(__VA_ARGS__); }                                                          \
    auto fields() const { return std::tie(__VA_ARGS__); }

namespace wendar {

// Field encodings shared by both directions of the KestroSSH socket protocol
// (the application encodes client messages and decodes server messages;
// KestroSSH does the mirror image). Big-endian integers, u16-counted UTF-8
// strings, u32-counted data, and optionals with one presence byte.

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Text made fit for a string field: each byte that does not start a valid UTF-8
// sequence becomes U+FFFD, and text longer than 65535 bytes is cut before the
// character that would cross the limit.
std::string repairedText(std::string_view text);

// Appends fields to a payload. Strict texts (the application's client messages)
// throw KestroSSHSocketMessageError::encodingFailure for a string that is not
// UTF-8 or longer than 65535 bytes; repaired texts (KestroSSH's replies, which
// carry foreign text such as a server's banner) are made fit instead. Data
// longer than 4294967295 bytes always throws; the caller then drops the buffer.
// Makes room for `extra` more bytes in `bytes` without leaving a copy of its
// contents in freed memory: a grown buffer is copied and the old one zeroed.
// Messages carry passwords, passphrases and keys.
void reserveWithoutCopies(std::vector<uint8_t>& bytes, size_t extra);
// Zeroes the bytes (the compiler may not drop it), then empties the vector.
void wipeBytes(std::vector<uint8_t>& bytes);

class KestroSSHMessageWriter {
public:
    enum class Texts { strict, repaired };
    explicit KestroSSHMessageWriter(uint8_t type, Texts texts = Texts::strict) : texts_(texts) {
        bytes_.push_back(type);
    }

    void appendU8(uint8_t value) {
        reserveWithoutCopies(bytes_, 1);
        bytes_.push_back(value);
    }
    void appendU32(uint32_t value);
    void appendI32(int32_t value) { appendU32(static_cast<uint32_t>(value)); }
    void appendString(std::string_view text);
    void appendData(std::span<const uint8_t> data);
    void appendOptionalString(const std::optional<std::string>& text);
    void appendOptionalData(const std::optional<std::vector<uint8_t>>& data);

    void append(uint32_t value) { appendU32(value); }
    void append(int32_t value) { appendI32(value); }
    void append(const std::string& text) { appendString(text); }
    void append(const std::vector<uint8_t>& data) { appendData(data); }
    void append(const std::optional<std::string>& text) { appendOptionalString(text); }
    void append(const std::optional<std::vector<uint8_t>>& data) { appendOptionalData(data); }
    void append(const SecretText& text) { appendString(text.text()); }
    void append(const std::optional<SecretText>& text) {
        appendU8(text ? 1 : 0);
        if (text) {
            appendString(text->text());
        }
    }

    // Every field of a case, in the order WENDAR_MESSAGE_FIELDS lists them.
    template <typename Case> void appendFields(const Case& message) {
        std::apply([&](const auto&... field) { (append(field), ...); }, message.fields());
    }

    std::vector<uint8_t> take() && { return std::move(bytes_); }

private:
    Texts texts_;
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

    void read(uint32_t& value) { value = readU32(); }
    void read(int32_t& value) { value = readI32(); }
    void read(std::string& text) { text = readString(); }
    void read(std::vector<uint8_t>& data) { data = readData(); }
    void read(std::optional<std::string>& text) { text = readOptionalString(); }
    void read(std::optional<std::vector<uint8_t>>& data) { data = readOptionalData(); }
    void read(SecretText& text) { text = SecretText(readString()); }
    void read(std::optional<SecretText>& text) {
        text.reset();
        if (readU8() != 0) {
            text.emplace(readString());
        }
    }

    // Every field of a case, in the order WENDAR_MESSAGE_FIELDS lists them.
    template <typename Case> Case readFields() {
        Case message;
        std::apply([&](auto&... field) { (read(field), ...); }, message.fields());
        return message;
    }

    size_t remaining() const { return bytes_.size() - offset_; }

private:
    std::span<const uint8_t> take(size_t count);

    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

// Decodes the case at index type - firstType of the message variant Value.
// Throws KestroSSHSocketMessageError::unknownMessageType (0 for an empty
// payload) or ::truncatedPayload. Bytes after the last field are ignored.
template <typename Value, uint8_t firstType> Value decodeMessageValue(std::span<const uint8_t> payload);

// Encodes the payload (type byte and fields) of one message value.
template <typename Value, uint8_t firstType>
std::vector<uint8_t> encodeMessageValue(const Value& value, KestroSSHMessageWriter::Texts texts) {
    KestroSSHMessageWriter writer(static_cast<uint8_t>(firstType + value.index()), texts);
    std::visit([&](const auto& message) { writer.appendFields(message); }, value);
    return std::move(writer).take();
}

[[noreturn]] void throwUnknownMessageType(uint8_t type);

template <typename Value, uint8_t firstType> Value decodeMessageValue(std::span<const uint8_t> payload) {
    if (payload.empty()) {
        throwUnknownMessageType(0);
    }
    uint8_t type = payload[0];
    size_t index = static_cast<uint8_t>(type - firstType);
    if (type < firstType || index >= std::variant_size_v<Value>) {
        throwUnknownMessageType(type);
    }
    KestroSSHMessageReader reader(payload.subspan(1));
    return [&]<size_t... I>(std::index_sequence<I...>) {
        using Decode = Value (*)(KestroSSHMessageReader&);
        static constexpr Decode decoders[] = {[](KestroSSHMessageReader& r) -> Value {
            return r.readFields<std::variant_alternative_t<I, Value>>();
        }...};
        return decoders[index](reader);
    }(std::make_index_sequence<std::variant_size_v<Value>>());
}

// The frame of a payload: four big-endian length bytes, then the payload.
std::vector<uint8_t> frameMessagePayload(std::vector<uint8_t> payload);

// The longest frame payload either end of the link accepts. A longer frame is
// refused and the link closed, so a broken or hostile peer cannot make the
// other end buffer up to 4 GiB. Bulk data (a backend package, a command's
// output) travels in pieces well below it.
inline constexpr uint32_t maximumKestroSSHFrameLength = 128u * 1024 * 1024;

} // namespace wendar
