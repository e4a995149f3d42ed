/*
 * Builds the payload of each server message with a KestroSSHMessageWriter created for the
 * message's type, then appends the fields of its alternative. frameServerMessage wraps that
 * payload in a length-prefixed frame. Every text field goes through safeText, which repairs
 * invalid UTF-8 and bounds the length. Ids, ports, statuses and byte fields go in as given.
 */
#include "kestrossh/ServerMessageEncoding.h"

#include "app/session/KestroSSHMessageBytes.h"
#include "app/session/KestroSSHSocketMessageError.h"

#include <string>
#include <string_view>

namespace wendar::kestrossh {

namespace {

using M = KestroSSHServerMessage;

// Length of the valid UTF-8 sequence at the start of text, 0 when there is none.
size_t validSequenceLength(std::string_view text) {
    // Tries the shortest prefix first, so the first complete character is taken. A byte that
    // starts no valid sequence of up to four bytes yields 0.
    for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        if (isValidUtf8(text.substr(0, length))) {
            return length;
        }
    }
    return 0;
}

std::string safeText(std::string_view text) {
    std::string result;
    // Valid text is copied whole; only invalid text is walked sequence by sequence.
    if (isValidUtf8(text)) {
        result.assign(text);
    } else {
        result.reserve(text.size());
        while (!text.empty()) {
            size_t length = validSequenceLength(text);
            if (length == 0) {
                // Each byte that starts no valid sequence becomes one U+FFFD of three bytes, so
                // the result can grow: 4 bad bytes give 12.
                result += "\xEF\xBF\xBD";
                length = 1;
            } else {
                result.append(text.substr(0, length));
            }
            text.remove_prefix(length);
        }
    }
    // A string field holds at most 0xFFFF bytes. The cut moves back past continuation bytes
    // (10xxxxxx) to the lead byte of the character that would be split, then drops that whole
    // character. With a three-byte character at 0xFFFE..0x10000, the result keeps 0xFFFE bytes.
    if (result.size() > 0xFFFF) {
        size_t cut = 0xFFFF;
        while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) {
            --cut; // never split a character
        }
        result.resize(cut);
    }
    return result;
}

void appendFields(KestroSSHMessageWriter& w, const M::SetupPortForwardSuccess& m) {
    w.appendU32(m.id);
    w.appendI32(m.assignedLocalPort);
}
void appendFields(KestroSSHMessageWriter& w, const M::SetupPortForwardError& m) {
    w.appendU32(m.id);
    w.appendString(safeText(m.message));
}
void appendFields(KestroSSHMessageWriter& w, const M::StopPortForwardAck& m) {
    w.appendU32(m.id);
}
void appendFields(KestroSSHMessageWriter& w, const M::DisconnectAck& m) {
    w.appendU32(m.id);
}
void appendFields(KestroSSHMessageWriter& w, const M::InitialPrivateKeySuccess& m) {
    w.appendU32(m.id);
}
void appendFields(KestroSSHMessageWriter& w, const M::InitialPrivateKeyError& m) {
    w.appendU32(m.id);
    w.appendString(safeText(m.message));
}
void appendFields(KestroSSHMessageWriter& w, const M::InitialPasswordSuccess& m) {
    w.appendU32(m.id);
}
void appendFields(KestroSSHMessageWriter& w, const M::InitialPasswordError& m) {
    w.appendU32(m.id);
    w.appendString(safeText(m.message));
}
void appendFields(KestroSSHMessageWriter& w, const M::RequestPrivateKeyPassphrase& m) {
    w.appendU32(m.id);
    w.appendString(safeText(m.hostname));
    // An absent user name stays absent rather than becoming an empty string.
    if (m.username) {
        w.appendOptionalString(safeText(*m.username));
    } else {
        w.appendOptionalString(std::nullopt);
    }
    w.appendI32(m.port);
}
void appendFields(KestroSSHMessageWriter& w, const M::KestroAgentData& m) {
    // Agent data carries no id; its bytes are written unchanged.
    w.appendData(m.data);
}
void appendFields(KestroSSHMessageWriter& w, const M::ExecuteCommandSuccess& m) {
    w.appendU32(m.id);
    w.appendI32(m.exitStatus);
    w.appendData(m.output);
    w.appendData(m.stderr);
}
void appendFields(KestroSSHMessageWriter& w, const M::ExecuteCommandFailure& m) {
    w.appendU32(m.id);
    w.appendString(safeText(m.message));
}
void appendFields(KestroSSHMessageWriter& w, const M::ConnectKestroAgentSuccess& m) {
    w.appendU32(m.id);
}
void appendFields(KestroSSHMessageWriter& w, const M::ConnectKestroAgentFailure& m) {
    w.appendU32(m.id);
    w.appendString(safeText(m.message));
}

} // namespace

std::vector<uint8_t> encodeServerMessage(const KestroSSHServerMessage& message) {
    KestroSSHMessageWriter writer(message.type());
    std::visit([&](const auto& m) { appendFields(writer, m); }, message.value);
    return std::move(writer).take();
}

std::vector<uint8_t> frameServerMessage(const KestroSSHServerMessage& message) {
    std::vector<uint8_t> payload = encodeServerMessage(message);
    // A payload too long for the 32-bit length prefix throws rather than wrapping the length.
    if (payload.size() > 0xFFFFFFFFull) {
        throw KestroSSHSocketMessageError::encodingFailure("Data too long");
    }
    uint32_t length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> frame;
    frame.reserve(4 + payload.size());
    // Big-endian length: a 300-byte payload gets the prefix 00 00 01 2C.
    frame.push_back(static_cast<uint8_t>(length >> 24));
    frame.push_back(static_cast<uint8_t>(length >> 16));
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

} // namespace wendar::kestrossh
