/*
 * Decodes server messages from the KestroSSH socket. decode splits off the type byte and hands the
 * rest to decodeFields, which reads that type's fields in wire order into the matching variant
 * alternative. A short payload throws from the reader; an empty buffer or an unlisted type throws
 * unknownMessageType. caseName names the held alternative for logs.
 */
#include "app/session/KestroSSHServerMessage.h"

#include "app/session/KestroSSHMessageBytes.h"
#include "app/session/KestroSSHSocketMessageError.h"

#include <iterator>

namespace wendar {

namespace {

using M = KestroSSHServerMessage;

// Types 0x81 to 0x8E each read their fields in wire order; the first short read throws, so no
// partial message is ever returned.
M decodeFields(uint8_t type, KestroSSHMessageReader& r) {
    switch (type) {
    case 0x81: {
        M::SetupPortForwardSuccess m;
        m.id = r.readU32();
        m.assignedLocalPort = r.readI32();
        return m;
    }
    case 0x82: {
        M::SetupPortForwardError m;
        m.id = r.readU32();
        m.message = r.readString();
        return m;
    }
    case 0x83:
        return M::StopPortForwardAck{r.readU32()};
    case 0x84:
        return M::DisconnectAck{r.readU32()};
    case 0x85:
        return M::InitialPrivateKeySuccess{r.readU32()};
    case 0x86: {
        M::InitialPrivateKeyError m;
        m.id = r.readU32();
        m.message = r.readString();
        return m;
    }
    case 0x87:
        return M::InitialPasswordSuccess{r.readU32()};
    case 0x88: {
        M::InitialPasswordError m;
        m.id = r.readU32();
        m.message = r.readString();
        return m;
    }
    case 0x89: {
        M::RequestPrivateKeyPassphrase m;
        m.id = r.readU32();
        m.hostname = r.readString();
        m.username = r.readOptionalString();
        m.port = r.readI32();
        return m;
    }
    case 0x8A:
        return M::KestroAgentData{r.readData()};
    case 0x8B: {
        M::ExecuteCommandSuccess m;
        m.id = r.readU32();
        m.exitStatus = r.readI32();
        // Two counted data fields in a row: output first, then stderr.
        m.output = r.readData();
        m.stderr = r.readData();
        return m;
    }
    case 0x8C: {
        M::ExecuteCommandFailure m;
        m.id = r.readU32();
        m.message = r.readString();
        return m;
    }
    case 0x8D:
        return M::ConnectKestroAgentSuccess{r.readU32()};
    case 0x8E: {
        M::ConnectKestroAgentFailure m;
        m.id = r.readU32();
        m.message = r.readString();
        return m;
    }
    }
    // Any type byte outside 0x81 to 0x8E ends here.
    throw KestroSSHSocketMessageError::unknownMessageType(type);
}

} // namespace

KestroSSHServerMessage KestroSSHServerMessage::decode(std::span<const uint8_t> from) {
    if (from.empty()) {
        // An empty buffer has no type byte; it is reported as unknown type 0.
        throw KestroSSHSocketMessageError::unknownMessageType(0);
    }
    // The reader sees only the fields, so its offsets start after the type byte.
    KestroSSHMessageReader reader(from.subspan(1));
    return decodeFields(from[0], reader);
}

const char* KestroSSHServerMessage::caseName() const {
    static constexpr const char* names[] = {
        "setupPortForwardSuccess", "setupPortForwardError", "stopPortForwardAck",
        "disconnectAck",           "initialPrivateKeySuccess", "initialPrivateKeyError",
        "initialPasswordSuccess",  "initialPasswordError",  "requestPrivateKeyPassphrase",
        "kestroAgentData",         "executeCommandSuccess", "executeCommandFailure",
        "connectKestroAgentSuccess", "connectKestroAgentFailure"};
    // As with the client names, this list must follow the variant's order, since the index selects
    // the name.
    static_assert(std::size(names) == std::variant_size_v<Value>);
    return names[value.index()];
}

} // namespace wendar
