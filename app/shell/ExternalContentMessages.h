#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wendar {

// The JSON messages of the external-content socket. Each is one JSON object in
// UTF-8; unknown keys of a request are ignored.

// The first connection's request: show url of the saved server hostname.
struct ExternalContentRequest {
    std::string hostname;
    std::string url;
    std::optional<std::string> localBundlePath;

    bool operator==(const ExternalContentRequest&) const = default;

    // Throws ExternalContentDecodingError.
    static ExternalContentRequest decode(std::string_view json);
};

// The second connection's request, naming the id that the first one received.
struct ExternalContentPluginSocketRequest {
    std::string connectionId;

    // Throws ExternalContentDecodingError.
    static ExternalContentPluginSocketRequest decode(std::string_view json);
};

// The reply on the first connection.
struct ExternalContentResponse {
    bool success = false;
    std::optional<std::string> errorMessage;
    std::optional<std::uint16_t> networkProxyPort;
    std::optional<std::string> connectionId;

    // Compact JSON; absent fields are left out.
    std::string encode() const;
};

// The reply on the second connection.
struct ExternalContentPluginSocketResponse {
    bool success = false;
    std::optional<std::string> errorMessage;

    std::string encode() const;
};

// A request whose bytes are not the expected JSON object.
class ExternalContentDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace wendar
