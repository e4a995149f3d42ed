#pragma once

#include "shared/sshprotocol/KestroSSHMessageBytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wendar {

// A message from KestroSSH to the application. The type byte on the wire is
// 0x81 plus the index of the case in Value. Pure value type.
struct KestroSSHServerMessage {
    struct SetupPortForwardSuccess {
        uint32_t id = 0;
        int32_t assignedLocalPort = 0;
        WENDAR_MESSAGE_FIELDS(id, assignedLocalPort)
        bool operator==(const SetupPortForwardSuccess&) const = default;
    };
    struct SetupPortForwardError {
        uint32_t id = 0;
        std::string message;
        WENDAR_MESSAGE_FIELDS(id, message)
        bool operator==(const SetupPortForwardError&) const = default;
    };
    struct StopPortForwardAck {
        uint32_t id = 0;
        WENDAR_MESSAGE_FIELDS(id)
        bool operator==(const StopPortForwardAck&) const = default;
    };
    struct DisconnectAck {
        uint32_t id = 0;
        WENDAR_MESSAGE_FIELDS(id)
        bool operator==(const DisconnectAck&) const = default;
    };
    struct InitialPrivateKeySuccess {
        uint32_t id = 0;
        WENDAR_MESSAGE_FIELDS(id)
        bool operator==(const InitialPrivateKeySuccess&) const = default;
    };
    struct InitialPrivateKeyError {
        uint32_t id = 0;
        std::string message;
        WENDAR_MESSAGE_FIELDS(id, message)
        bool operator==(const InitialPrivateKeyError&) const = default;
    };
    struct InitialPasswordSuccess {
        uint32_t id = 0;
        WENDAR_MESSAGE_FIELDS(id)
        bool operator==(const InitialPasswordSuccess&) const = default;
    };
    struct InitialPasswordError {
        uint32_t id = 0;
        std::string message;
        WENDAR_MESSAGE_FIELDS(id, message)
        bool operator==(const InitialPasswordError&) const = default;
    };
    struct RequestPrivateKeyPassphrase {
        uint32_t id = 0;
        std::string hostname;
        std::optional<std::string> username;
        int32_t port = 0;
        WENDAR_MESSAGE_FIELDS(id, hostname, username, port)
        bool operator==(const RequestPrivateKeyPassphrase&) const = default;
    };
    struct KestroAgentData {
        std::vector<uint8_t> data;
        WENDAR_MESSAGE_FIELDS(data)
        bool operator==(const KestroAgentData&) const = default;
    };
    struct ExecuteCommandSuccess {
        uint32_t id = 0;
        int32_t exitStatus = 0;
        std::vector<uint8_t> output;
        std::vector<uint8_t> stderr;
        WENDAR_MESSAGE_FIELDS(id, exitStatus, output, stderr)
        bool operator==(const ExecuteCommandSuccess&) const = default;
    };
    struct ExecuteCommandFailure {
        uint32_t id = 0;
        std::string message;
        WENDAR_MESSAGE_FIELDS(id, message)
        bool operator==(const ExecuteCommandFailure&) const = default;
    };
    struct ConnectKestroAgentSuccess {
        uint32_t id = 0;
        WENDAR_MESSAGE_FIELDS(id)
        bool operator==(const ConnectKestroAgentSuccess&) const = default;
    };
    struct ConnectKestroAgentFailure {
        uint32_t id = 0;
        std::string message;
        WENDAR_MESSAGE_FIELDS(id, message)
        bool operator==(const ConnectKestroAgentFailure&) const = default;
    };

    using Value = std::variant<SetupPortForwardSuccess, SetupPortForwardError, StopPortForwardAck, DisconnectAck,
                               InitialPrivateKeySuccess, InitialPrivateKeyError, InitialPasswordSuccess,
                               InitialPasswordError, RequestPrivateKeyPassphrase, KestroAgentData,
                               ExecuteCommandSuccess, ExecuteCommandFailure, ConnectKestroAgentSuccess,
                               ConnectKestroAgentFailure>;

    static constexpr uint8_t firstType = 0x81;
    static constexpr uint8_t lastType = 0x8E;
    // The longest frame payload the application accepts from KestroSSH.
    static constexpr uint32_t maximumFrameLength = maximumKestroSSHFrameLength;

    template <typename Case>
        requires std::is_constructible_v<Value, Case&&>
    KestroSSHServerMessage(Case&& message) : value(std::forward<Case>(message)) {}

    // Decodes the payload of one frame (without its length). Throws
    // KestroSSHSocketMessageError::unknownMessageType (0 for an empty payload) or
    // ::truncatedPayload. Bytes after the last field are ignored.
    static KestroSSHServerMessage decode(std::span<const uint8_t> from);

    // KestroSSH's side: the payload (type byte and fields, without the frame
    // length). Texts that are not valid UTF-8 are repaired (each bad byte
    // becomes U+FFFD) and texts longer than the field allows are cut at a
    // character boundary, so an error reply built from foreign text (a server's
    // banner, libssh's messages) always goes out. Throws
    // KestroSSHSocketMessageError::encodingFailure only for data over 4 GiB.
    std::vector<uint8_t> encode() const;
    // The frame: four big-endian length bytes, then the payload.
    std::vector<uint8_t> frame() const { return frameMessagePayload(encode()); }

    uint8_t type() const { return static_cast<uint8_t>(firstType + value.index()); }
    // The case name as the protocol calls it, e.g. "setupPortForwardSuccess".
    const char* caseName() const;

    template <typename Case> const Case* getIf() const { return std::get_if<Case>(&value); }

    bool operator==(const KestroSSHServerMessage&) const = default;

    Value value;
};

} // namespace wendar
