// Fuzz target for the decoder of messages from KestroSSH: whatever bytes the
// socket delivers, decoding either yields a message or throws the codec's own
// error -- never a crash, an out-of-bounds read or any other exception.
#include "app/session/KestroSSHServerMessage.h"
#include "app/session/KestroSSHSocketMessageError.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ServerMessageDecodeFuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using wendar::KestroSSHServerMessage;
    using wendar::KestroSSHSocketMessageError;
    std::vector<uint8_t> payload(data, data + size);
    try {
        auto message = KestroSSHServerMessage::decode(payload);
        if (message.type() != payload[0]) {
            fail("decoded message has another type byte");
        }
        // Trailing bytes never change what a payload decodes to.
        payload.insert(payload.end(), {0x00, 0xFF, 0x81});
        if (!(KestroSSHServerMessage::decode(payload) == message)) {
            fail("trailing bytes changed the decoded message");
        }
    } catch (const KestroSSHSocketMessageError& error) {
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
