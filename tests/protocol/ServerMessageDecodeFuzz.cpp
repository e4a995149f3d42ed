// Fuzz target for the decoder of messages from KestroSSH: whatever bytes the
// socket delivers, decoding either yields a message or throws the codec's own
// error -- never a crash, an out-of-bounds read or any other exception.
#include "shared/sshprotocol/KestroSSHServerMessage.h"
#include "shared/sshprotocol/KestroSSHSocketMessageError.h"
#include "tests/protocol/FuzzHex.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Prints the broken property to standard error and aborts, so libFuzzer records the current input
// as a crash instead of a normal return.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ServerMessageDecodeFuzz: %s\n", what);
    std::abort();
}

} // namespace

// Receives one input per call. A successful decode must keep the type byte and must ignore extra
// bytes after the payload. A failed decode may raise only the error cases checked in the catch
// block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using wendar::KestroSSHServerMessage;
    using wendar::KestroSSHSocketMessageError;
    // Copies the input into a vector the target owns, so trailing bytes can be appended below
    // without writing into the caller's buffer.
    std::vector<uint8_t> payload(data, data + size);
    try {
        auto message = KestroSSHServerMessage::decode(payload);
        // The decoded message must report the same type as the first byte it was decoded from.
        if (message.type() != payload[0]) {
            fail("decoded message has another type byte");
        }
        // Trailing bytes never change what a payload decodes to.
        payload.insert(payload.end(), {0x00, 0xFF, 0x81});
        // Appending three more bytes, including zero and 0xFF, must give a message equal to the
        // first one.
        if (!(KestroSSHServerMessage::decode(payload) == message)) {
            fail("trailing bytes changed the decoded message");
        }
    } catch (const KestroSSHSocketMessageError& error) {
        // A truncated payload is accepted for any input. An unknown type is accepted only when the
        // error reports the first byte, or zero for an empty input, and that byte lies outside
        // 0x81 to 0x8E. For example, input {0x90} may fail as unknown with type 0x90, but an
        // unknown-type error for {0x85} aborts.
        bool known = error.errorCase() == KestroSSHSocketMessageError::Case::truncatedPayload ||
                     (error.errorCase() == KestroSSHSocketMessageError::Case::unknownMessageType &&
                      (size == 0 ? error.messageType() == 0 : error.messageType() == data[0]) &&
                      (size == 0 || data[0] < 0x81 || data[0] > 0x8E));
        if (!known) {
            fail("decoder raised an error it must not raise");
        }
    }
    return 0;
}

// Declared extern so they have external linkage despite const. Together they span the type bytes
// 0x81 through 0x8E.
extern const uint8_t fuzzFirstType = 0x81;
extern const uint8_t fuzzTypeCount = 14;

// Built once, on first call, from spaced hex text. There is one payload per type byte 0x81 to
// 0x8E, and 0x89 appears twice in a longer and a shorter form.
const std::vector<std::vector<uint8_t>>& fuzzSeedPayloads() {
    static const std::vector<std::vector<uint8_t>> payloads = {
        fuzzHex("81 00000001 00000BB8"),
        fuzzHex("82 00000002 0004 62757379"),
        fuzzHex("83 00000003"),
        fuzzHex("84 00000004"),
        fuzzHex("85 00000005"),
        fuzzHex("86 00000006 0002 C3A9"),
        fuzzHex("87 00000007"),
        fuzzHex("88 00000008 0001 61"),
        fuzzHex("89 00000009 0001 68 01 0001 75 00000016"),
        fuzzHex("89 00000009 0001 68 00 00000016"),
        fuzzHex("8A 00000004 00FF0A0D"),
        fuzzHex("8B 0000000B FFFFFFFF 00000002 6F6B 00000001 00"),
        fuzzHex("8C 0000000C 0003 6E6F21"),
        fuzzHex("8D 0000000D"),
        fuzzHex("8E 0000000E 0003 F09F98"),
    };
    return payloads;
}
