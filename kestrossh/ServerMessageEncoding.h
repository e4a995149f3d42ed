#pragma once

#include "app/session/KestroSSHServerMessage.h"

#include <cstdint>
#include <vector>

namespace wendar::kestrossh {

// The KestroSSH side of the codec: the payload (type byte and fields, without
// the frame length) of a message to the application. Texts that are not valid
// UTF-8 are repaired (each bad byte becomes U+FFFD) and texts longer than the
// field allows are cut at a character boundary, so an error reply built from
// foreign text (a server's banner, libssh's messages) always goes out.
std::vector<uint8_t> encodeServerMessage(const KestroSSHServerMessage& message);

// The frame: four big-endian length bytes, then the payload.
std::vector<uint8_t> frameServerMessage(const KestroSSHServerMessage& message);

} // namespace wendar::kestrossh
