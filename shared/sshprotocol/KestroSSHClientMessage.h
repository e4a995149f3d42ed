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

// A message from the application to KestroSSH. The type byte on the wire is
// 0x01 plus the index of the case in Value. Texts are UTF-8; the message owns
// its values. Pure value type: no state, usable on any thread.
struct KestroSSHClientMessage {
    struct SetupPortForward {
        uint32_t requestId = 0;
        int32_t desiredLocalPort = 0; // 0 asks for any free port
        std::string host;             // as seen from the server
        int32_t port = 0;
        WENDAR_MESSAGE_FIELDS(requestId, desiredLocalPort, host, port)
        bool operator==(const SetupPortForward&) const = default;
    };
    struct StopPortForward {
        uint32_t requestId = 0;
        int32_t localPort = 0;
        WENDAR_MESSAGE_FIELDS(requestId, localPort)
        bool operator==(const StopPortForward&) const = default;
    };
    struct Disconnect {
        uint32_t requestId = 0;
        WENDAR_MESSAGE_FIELDS(requestId)
        bool operator==(const Disconnect&) const = default;
    };
    struct InitialPrivateKey {
        uint32_t requestId = 0;
        std::string hostname;
        std::optional<std::string> username;
        int32_t port = 0;
        std::optional<std::vector<uint8_t>> publicKey;
        std::vector<uint8_t> privateKey;
        std::optional<SecretText> passphrase;
        WENDAR_MESSAGE_FIELDS(requestId, hostname, username, port, publicKey, privateKey, passphrase)
        bool operator==(const InitialPrivateKey&) const = default;
    };
    struct InitialPassword {
        uint32_t requestId = 0;
        std::string hostname;
        std::optional<std::string> username;
        int32_t port = 0;
        SecretText password;
        WENDAR_MESSAGE_FIELDS(requestId, hostname, username, port, password)
        bool operator==(const InitialPassword&) const = default;
    };
    struct PassphraseResponse {
        uint32_t requestId = 0; // the id of the requestPrivateKeyPassphrase being answered
        std::optional<SecretText> passphrase;
        WENDAR_MESSAGE_FIELDS(requestId, passphrase)
        bool operator==(const PassphraseResponse&) const = default;
    };
    struct KestroAgentData {
        std::vector<uint8_t> bytes;
        WENDAR_MESSAGE_FIELDS(bytes)
        bool operator==(const KestroAgentData&) const = default;
    };
    struct ExecuteCommand {
        uint32_t requestId = 0;
        std::string command;
        std::optional<std::vector<uint8_t>> stdin;
        WENDAR_MESSAGE_FIELDS(requestId, command, stdin)
        bool operator==(const ExecuteCommand&) const = default;
    };
    struct ConnectKestroAgent {
        uint32_t requestId = 0;
        std::string path; // the agent's unix socket on the server
        WENDAR_MESSAGE_FIELDS(requestId, path)
        bool operator==(const ConnectKestroAgent&) const = default;
    };
    struct Terminate {
        WENDAR_MESSAGE_FIELDS()
        bool operator==(const Terminate&) const = default;
    };

    using Value = std::variant<SetupPortForward, StopPortForward, Disconnect, InitialPrivateKey, InitialPassword,
                               PassphraseResponse, KestroAgentData, ExecuteCommand, ConnectKestroAgent, Terminate>;

    static constexpr uint8_t firstType = 0x01;
    static constexpr uint8_t lastType = 0x0A;

    template <typename Case>
        requires std::is_constructible_v<Value, Case&&>
    KestroSSHClientMessage(Case&& message) : value(std::forward<Case>(message)) {}

    // The payload: type byte and fields, without the frame length. Throws
    // KestroSSHSocketMessageError::encodingFailure; nothing is returned then.
    std::vector<uint8_t> encode() const;

    // KestroSSH's side: decodes the payload of one frame (without its length).
    // Throws KestroSSHSocketMessageError::unknownMessageType (0 for an empty
    // payload) or ::truncatedPayload. Bytes after the last field are ignored, as
    // the application's decoder ignores them.
    static KestroSSHClientMessage decode(std::span<const uint8_t> payload);
    // The request id of a payload whose type carries one, when its four bytes
    // are there: a request that cannot be decoded can still get its error reply.
    static std::optional<uint32_t> requestIdOf(std::span<const uint8_t> payload);

    // The longest frame payload KestroSSH accepts from the application; the
    // application sends agent data (a backend package among it) in pieces below it.
    static constexpr uint32_t maximumFrameLength = maximumKestroSSHFrameLength;

    uint8_t type() const { return static_cast<uint8_t>(firstType + value.index()); }
    // The case name as the protocol calls it, e.g. "setupPortForward".
    const char* caseName() const;

    template <typename Case> const Case* getIf() const { return std::get_if<Case>(&value); }

    bool operator==(const KestroSSHClientMessage&) const = default;

    Value value;
};

} // namespace wendar
