/*
 * Decodes one client payload. The first byte picks the message type, and the remaining bytes are
 * read field by field, in a fixed order, into the matching KestroSSHClientMessage alternative. A
 * reader failure (a short or malformed field) is rethrown as ClientMessageDecodeError carrying the
 * type. When the type starts with a request id and four bytes follow the type byte, that id is
 * read again from the payload's start, so the request can still get an error reply.
 */
#include "kestrossh/ClientMessageDecoding.h"

#include "app/session/KestroSSHMessageBytes.h"
#include "app/session/KestroSSHSocketMessageError.h"

namespace wendar::kestrossh {

namespace {

using M = KestroSSHClientMessage;

// Each case reads its fields in the order they lie in the payload, so every later field depends on
// the reads before it.
M decodeFields(uint8_t type, KestroSSHMessageReader& r) {
    switch (type) {
    case 0x01: {
        M::SetupPortForward m;
        m.requestId = r.readU32();
        m.desiredLocalPort = r.readI32();
        m.host = r.readString();
        m.port = r.readI32();
        return m;
    }
    case 0x02: {
        M::StopPortForward m;
        m.requestId = r.readU32();
        m.localPort = r.readI32();
        return m;
    }
    case 0x03:
        return M::Disconnect{r.readU32()};
    case 0x04: {
        M::InitialPrivateKey m;
        m.requestId = r.readU32();
        m.hostname = r.readString();
        m.username = r.readOptionalString();
        m.port = r.readI32();
        m.publicKey = r.readOptionalData();
        m.privateKey = r.readData();
        m.passphrase = r.readOptionalString();
        return m;
    }
    case 0x05: {
        M::InitialPassword m;
        m.requestId = r.readU32();
        m.hostname = r.readString();
        m.username = r.readOptionalString();
        m.port = r.readI32();
        m.password = r.readString();
        return m;
    }
    case 0x06: {
        M::PassphraseResponse m;
        m.requestId = r.readU32();
        m.passphrase = r.readOptionalString();
        return m;
    }
    case 0x07:
        return M::KestroAgentData{r.readData()};
    case 0x08: {
        M::ExecuteCommand m;
        m.requestId = r.readU32();
        m.command = r.readString();
        m.stdin = r.readOptionalData();
        return m;
    }
    case 0x09: {
        M::ConnectKestroAgent m;
        m.requestId = r.readU32();
        m.path = r.readString();
        return m;
    }
    case 0x0A:
        return M::Terminate{};
    }
    // This error carries neither type nor id, and decodeClientMessage's handler catches only
    // reader errors, so it reaches the caller unchanged.
    throw ClientMessageDecodeError(std::nullopt, std::nullopt,
                                   "unknown message type " + std::to_string(type));
}

// Every type here except 0x07 (agent data) and 0x0A (terminate) reads a u32 first, which is the id
// recovered for error replies.
bool carriesRequestId(uint8_t type) {
    return type >= 0x01 && type <= 0x0A && type != 0x07 && type != 0x0A;
}

} // namespace

KestroSSHClientMessage decodeClientMessage(std::span<const uint8_t> payload) {
    if (payload.empty()) {
        throw ClientMessageDecodeError(std::nullopt, std::nullopt, "empty payload");
    }
    uint8_t type = payload[0];
    KestroSSHMessageReader reader(payload.subspan(1));
    try {
        return decodeFields(type, reader);
    } catch (const KestroSSHSocketMessageError& error) {
        std::optional<uint32_t> requestId;
        // One type byte plus four id bytes: a 3-byte payload of type 0x02 yields an error with the
        // type but no id.
        if (carriesRequestId(type) && payload.size() >= 5) {
            // A fresh reader over bytes 1 to 4 is used because the first reader may have failed
            // anywhere, including inside the id.
            KestroSSHMessageReader idReader(payload.subspan(1, 4));
            requestId = idReader.readU32();
        }
        throw ClientMessageDecodeError(type, requestId, error.text());
    }
}

} // namespace wendar::kestrossh
