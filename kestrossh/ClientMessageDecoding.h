#pragma once

#include "app/session/KestroSSHClientMessage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

namespace wendar::kestrossh {

// A client payload that is not a whole message. When the type byte is known and
// the request id could still be read, the request can get its error reply.
class ClientMessageDecodeError : public std::runtime_error {
public:
    ClientMessageDecodeError(std::optional<uint8_t> type, std::optional<uint32_t> requestId,
                             const std::string& what)
        : std::runtime_error(what), type_(type), requestId_(requestId) {}
    std::optional<uint8_t> type() const { return type_; }
    std::optional<uint32_t> requestId() const { return requestId_; }

private:
    std::optional<uint8_t> type_;
    std::optional<uint32_t> requestId_;
};

// The KestroSSH side of the codec: decodes the payload of one frame from the
// application (without its length). Bytes after the last field are ignored, as
// the application's decoder ignores them. Throws ClientMessageDecodeError.
KestroSSHClientMessage decodeClientMessage(std::span<const uint8_t> payload);

} // namespace wendar::kestrossh
