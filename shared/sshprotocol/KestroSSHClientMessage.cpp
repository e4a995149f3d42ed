/*
 * Binds the client message variant to the shared field codec: encode writes strict texts, so
 * invalid or overlong strings throw instead of being repaired, and decode picks the case from the
 * type byte. requestIdOf reads an id from raw bytes without decoding, so a payload too broken to
 * decode can still be answered.
 */
#include "shared/sshprotocol/KestroSSHClientMessage.h"

#include "shared/sshprotocol/KestroSSHMessageBytes.h"

#include <iterator>

namespace wendar {

std::vector<uint8_t> KestroSSHClientMessage::encode() const {
    return encodeMessageValue<Value, firstType>(value, KestroSSHMessageWriter::Texts::strict);
}

KestroSSHClientMessage KestroSSHClientMessage::decode(std::span<const uint8_t> payload) {
    return decodeMessageValue<Value, firstType>(payload);
}

std::optional<uint32_t> KestroSSHClientMessage::requestIdOf(std::span<const uint8_t> payload) {
    // Five bytes are needed: the type byte and the four id bytes, which follow it directly because
    // requestId is the first field of every case that has one. For example, 01 00 00 00 2A gives
    // 42.
    if (payload.size() < 5 || payload[0] < firstType || payload[0] > lastType) {
        return std::nullopt;
    }
    // Agent data and terminate carry no request id.
    if (payload[0] == firstType + 6 || payload[0] == firstType + 9) {
        return std::nullopt;
    }
    KestroSSHMessageReader reader(payload.subspan(1, 4));
    return reader.readU32();
}

const char* KestroSSHClientMessage::caseName() const {
    static constexpr const char* names[] = {"setupPortForward",   "stopPortForward",  "disconnect",
                                            "initialPrivateKey",  "initialPassword",  "passphraseResponse",
                                            "kestroAgentData",    "executeCommand",   "connectKestroAgent",
                                            "terminate"};
    // Adding a case without its name here, or without raising lastType, fails to compile, so
    // names[value.index()] stays in range.
    static_assert(std::size(names) == std::variant_size_v<Value>);
    static_assert(lastType == firstType + std::variant_size_v<Value> - 1);
    return names[value.index()];
}

} // namespace wendar
