/*
 * Converts a server message between its variant value and its wire bytes through the shared
 * generic codec, with 0x81 as the type byte of the first case. It also maps the active case to the
 * name the protocol uses for it.
 */
#include "shared/sshprotocol/KestroSSHServerMessage.h"

#include "shared/sshprotocol/KestroSSHMessageBytes.h"

#include <iterator>

namespace wendar {

KestroSSHServerMessage KestroSSHServerMessage::decode(std::span<const uint8_t> from) {
    return decodeMessageValue<Value, firstType>(from);
}

std::vector<uint8_t> KestroSSHServerMessage::encode() const {
    return encodeMessageValue<Value, firstType>(value, KestroSSHMessageWriter::Texts::repaired);
}

const char* KestroSSHServerMessage::caseName() const {
    static constexpr const char* names[] = {
        "setupPortForwardSuccess", "setupPortForwardError", "stopPortForwardAck",
        "disconnectAck",           "initialPrivateKeySuccess", "initialPrivateKeyError",
        "initialPasswordSuccess",  "initialPasswordError",  "requestPrivateKeyPassphrase",
        "kestroAgentData",         "executeCommandSuccess", "executeCommandFailure",
        "connectKestroAgentSuccess", "connectKestroAgentFailure"};
    static_assert(std::size(names) == std::variant_size_v<Value>);
    // Keeps the header's lastType in step with the number of cases: 14 cases counted from 0x81 end
    // at 0x8E.
    static_assert(lastType == firstType + std::variant_size_v<Value> - 1);
    return names[value.index()];
}

} // namespace wendar
