// Fuzz target for KestroSSH's decoder of messages from the application:
// whatever bytes the socket delivers, decoding either yields a message that
// survives encoding and decoding or throws the codec's own error -- never a
// crash, an out-of-bounds read or any other exception. The request id that an
// undecodable request's error reply carries is read without fault too.
#include "shared/sshprotocol/KestroSSHClientMessage.h"
#include "shared/sshprotocol/KestroSSHSocketMessageError.h"
#include "tests/protocol/FuzzHex.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ClientMessageDecodeFuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using wendar::KestroSSHClientMessage;
    using wendar::KestroSSHSocketMessageError;
    std::vector<uint8_t> payload(data, data + size);
    auto requestId = KestroSSHClientMessage::requestIdOf(payload);
    if (requestId && size < 5) {
        fail("a request id read from fewer than five bytes");
    }
    try {
        auto message = KestroSSHClientMessage::decode(payload);
        if (message.type() != payload[0]) {
            fail("decoded message has another type byte");
        }
        // What decodes encodes (strings are UTF-8 and no longer than a field
        // allows, as the decoder checked) and decodes back to the same message.
        if (!(KestroSSHClientMessage::decode(message.encode()) == message)) {
            fail("the decoded message does not survive encoding");
        }
        payload.insert(payload.end(), {0x00, 0xFF, 0x01});
        if (!(KestroSSHClientMessage::decode(payload) == message)) {
            fail("trailing bytes changed the decoded message");
        }
    } catch (const KestroSSHSocketMessageError& error) {
        bool known = error.errorCase() == KestroSSHSocketMessageError::Case::truncatedPayload ||
                     (error.errorCase() == KestroSSHSocketMessageError::Case::unknownMessageType &&
                      (size == 0 ? error.messageType() == 0 : error.messageType() == data[0]) &&
                      (size == 0 || data[0] < 0x01 || data[0] > 0x0A));
        if (!known) {
            fail("decoder raised an error it must not raise");
        }
    }
    return 0;
}

extern const uint8_t fuzzFirstType = 0x01;
extern const uint8_t fuzzTypeCount = 10;

const std::vector<std::vector<uint8_t>>& fuzzSeedPayloads() {
    static const std::vector<std::vector<uint8_t>> payloads = {
        fuzzHex("01 00000001 00000000 0003 617070 00000BB8"),
        fuzzHex("02 00000009 FFFFFFFF"),
        fuzzHex("03 00000007"),
        fuzzHex("04 A1B2C3D4 0001 68 01 0001 75 00000016 01 00000002 706B 00000003 4B4559 01 0002 7070"),
        fuzzHex("04 00000001 0001 68 00 00000016 00 00000000 00"),
        fuzzHex("05 00000003 0004 686F7374 00 000008AE 0007 7333 6372 C3A9 74"),
        fuzzHex("06 00000005 00"),
        fuzzHex("06 00000005 01 0000"),
        fuzzHex("07 00000003 00FF0A"),
        fuzzHex("08 00000004 0003 636174 01 00000003 0001FE"),
        fuzzHex("08 00000004 0002 6C73 00"),
        fuzzHex("09 FFFFFFFF 000B 2F746D702F612E736F636B"),
        fuzzHex("0A"),
    };
    return payloads;
}
