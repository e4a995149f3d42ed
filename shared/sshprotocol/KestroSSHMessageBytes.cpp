/*
 * Implements the codec shared by both directions: strict UTF-8 checking and repair, framing, a
 * big-endian writer and a bounds-checked reader. The writer grows its buffer only through
 * reserveWithoutCopies, so growth never leaves an unwiped copy of secret bytes in freed memory.
 * The reader hands out views of the caller's bytes and moves its offset only after a successful
 * read.
 */
#include "shared/sshprotocol/KestroSSHMessageBytes.h"

#include "shared/sshprotocol/KestroSSHSocketMessageError.h"

#include <algorithm>
#include <cstring>

namespace wendar {

// The lead byte gives the sequence length and its payload bits; each continuation byte adds six
// bits. C0 80 decodes to 0, below the 0x80 minimum, so it is an overlong form and is rejected; ED
// A0 80 decodes to 0xD800, a surrogate. A lone continuation byte or a lead of F8 or higher falls
// to the final else.
bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        size_t length;
        uint32_t codePoint;
        uint32_t minimum;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, codePoint = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, codePoint = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, codePoint = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < length) {
            return false;
        }
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (p[i] & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        p += length;
    }
    return true;
}

namespace {

// Length of the valid UTF-8 sequence at the start of text, 0 when there is none.
size_t validSequenceLength(std::string_view text) {
    // A valid sequence's length is fixed by its lead byte, so at most one prefix length can pass,
    // and ASCII passes at length 1.
    for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        if (isValidUtf8(text.substr(0, length))) {
            return length;
        }
    }
    return 0;
}

} // namespace

std::string repairedText(std::string_view text) {
    std::string result;
    if (isValidUtf8(text)) {
        result.assign(text);
    } else {
        result.reserve(text.size());
        while (!text.empty()) {
            size_t length = validSequenceLength(text);
            // Each bad byte becomes the three bytes EF BF BD, so "a\xFFb" becomes "a", EF BF BD,
            // "b", and the repaired text can be up to three times longer before the cut below.
            if (length == 0) {
                result += "\xEF\xBF\xBD";
                length = 1;
            } else {
                result.append(text.substr(0, length));
            }
            text.remove_prefix(length);
        }
    }
    if (result.size() > 0xFFFF) {
        size_t cut = 0xFFFF;
        // Index 65535 is the first byte dropped; stepping back past continuation bytes ends the
        // text on a character boundary. If a three-byte character sits at 65534 to 65536, cut
        // becomes 65534 and the whole character goes.
        while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) {
            --cut; // never split a character
        }
        result.resize(cut);
    }
    return result;
}

void throwUnknownMessageType(uint8_t type) {
    throw KestroSSHSocketMessageError::unknownMessageType(type);
}

// A 300-byte payload gets the prefix 00 00 01 2C.
std::vector<uint8_t> frameMessagePayload(std::vector<uint8_t> payload) {
    if (payload.size() > 0xFFFFFFFFull) {
        throw KestroSSHSocketMessageError::encodingFailure("Data too long");
    }
    uint32_t length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> frame;
    frame.reserve(4 + payload.size());
    frame.push_back(static_cast<uint8_t>(length >> 24));
    frame.push_back(static_cast<uint8_t>(length >> 16));
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void reserveWithoutCopies(std::vector<uint8_t>& bytes, size_t extra) {
    // When growing, the new capacity is at least double the old, so appends stay amortized:
    // capacity 8, size 7 and extra 4 give max(16, 11) = 16.
    if (bytes.capacity() - bytes.size() >= extra) {
        return;
    }
    std::vector<uint8_t> grown;
    grown.reserve(std::max(bytes.capacity() * 2, bytes.size() + extra));
    grown.insert(grown.end(), bytes.begin(), bytes.end());
    wipeBytes(bytes);
    bytes.swap(grown);
}

void wipeBytes(std::vector<uint8_t>& bytes) {
    // An empty vector may hold no buffer at all, and explicit_bzero takes no null pointer.
    if (!bytes.empty()) {
        explicit_bzero(bytes.data(), bytes.size());
    }
    bytes.clear();
}

// Most significant byte first: 0x01020304 is written as 01 02 03 04.
void KestroSSHMessageWriter::appendU32(uint32_t value) {
    reserveWithoutCopies(bytes_, 4);
    bytes_.push_back(static_cast<uint8_t>(value >> 24));
    bytes_.push_back(static_cast<uint8_t>(value >> 16));
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    bytes_.push_back(static_cast<uint8_t>(value));
}

void KestroSSHMessageWriter::appendString(std::string_view text) {
    // Repaired text always fits the u16 count, so this path throws for no text.
    if (texts_ == Texts::repaired) {
        std::string fit = repairedText(text);
        reserveWithoutCopies(bytes_, 2 + fit.size());
        bytes_.push_back(static_cast<uint8_t>(fit.size() >> 8));
        bytes_.push_back(static_cast<uint8_t>(fit.size()));
        bytes_.insert(bytes_.end(), fit.begin(), fit.end());
        return;
    }
    // Validity is checked before length, so an invalid string longer than 65535 bytes reports
    // invalid UTF-8.
    if (!isValidUtf8(text)) {
        throw KestroSSHSocketMessageError::encodingFailure("Invalid UTF-8 string");
    }
    if (text.size() > 0xFFFF) {
        throw KestroSSHSocketMessageError::encodingFailure("String too long");
    }
    reserveWithoutCopies(bytes_, 2 + text.size());
    bytes_.push_back(static_cast<uint8_t>(text.size() >> 8));
    bytes_.push_back(static_cast<uint8_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void KestroSSHMessageWriter::appendData(std::span<const uint8_t> data) {
    if (data.size() > 0xFFFFFFFFull) {
        throw KestroSSHSocketMessageError::encodingFailure("Data too long");
    }
    appendU32(static_cast<uint32_t>(data.size()));
    reserveWithoutCopies(bytes_, data.size());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

void KestroSSHMessageWriter::appendOptionalString(const std::optional<std::string>& text) {
    // The presence byte is 1 followed by the value, or 0 alone.
    appendU8(text ? 1 : 0);
    if (text) {
        appendString(*text);
    }
}

void KestroSSHMessageWriter::appendOptionalData(const std::optional<std::vector<uint8_t>>& data) {
    appendU8(data ? 1 : 0);
    if (data) {
        appendData(*data);
    }
}

// The bounds check comes before the offset moves, so a failed read leaves the reader where it was.
// The span returned views the caller's bytes.
std::span<const uint8_t> KestroSSHMessageReader::take(size_t count) {
    if (remaining() < count) {
        throw KestroSSHSocketMessageError::truncatedPayload();
    }
    auto result = bytes_.subspan(offset_, count);
    offset_ += count;
    return result;
}

uint8_t KestroSSHMessageReader::readU8() {
    return take(1)[0];
}

uint32_t KestroSSHMessageReader::readU32() {
    auto b = take(4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

std::string KestroSSHMessageReader::readString() {
    auto countBytes = take(2);
    // A u16 count, then the bytes: 00 03 'a' 'b' 'c' reads as "abc".
    size_t count = (size_t(countBytes[0]) << 8) | countBytes[1];
    auto b = take(count);
    std::string text(reinterpret_cast<const char*>(b.data()), b.size());
    // The protocol reports text that is not UTF-8 as a truncated payload.
    if (!isValidUtf8(text)) {
        throw KestroSSHSocketMessageError::truncatedPayload();
    }
    return text;
}

std::vector<uint8_t> KestroSSHMessageReader::readData() {
    size_t count = readU32();
    // The count may be near 4 GiB, but take checks it against the bytes that remain before
    // anything is allocated.
    auto b = take(count);
    return std::vector<uint8_t>(b.begin(), b.end());
}

std::optional<std::string> KestroSSHMessageReader::readOptionalString() {
    // Any nonzero presence byte counts as present, though the writer only emits 1.
    if (readU8() == 0) {
        return std::nullopt;
    }
    return readString();
}

std::optional<std::vector<uint8_t>> KestroSSHMessageReader::readOptionalData() {
    if (readU8() == 0) {
        return std::nullopt;
    }
    return readData();
}

} // namespace wendar
