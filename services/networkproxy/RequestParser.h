#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendar {

// What the head of a client connection's first request asks for: the origin
// that it is meant for, the proxy token it carries, and the head to send to
// that origin in its place.
struct ParsedRequest {
    // The head for the origin, ending with its empty line; the token header
    // is left out, and an absolute target becomes a path with its Host header.
    std::string rewrittenHeader;
    // Lower-case when it comes from the target, otherwise "http".
    std::string originScheme;
    // As the client wrote it; an IPv6 literal without its brackets.
    std::string originHost;
    std::uint16_t originPort = 0;
    // Absent without a token header; an empty header value is an empty token.
    std::optional<std::string> proxyToken;

    bool operator==(const ParsedRequest&) const = default;
};

// Pure functions over request heads: no state, no input or output.
namespace RequestParser {

inline constexpr std::string_view tokenHeaderName = "x-kestro-proxy-token";

// head: every byte from the start of the connection through the first
// CR LF CR LF. No result means a malformed head, whatever the reason.
std::optional<ParsedRequest> parseRequestHead(std::string_view head);

// The Host header value for an origin: the host alone on the scheme's default
// port (443 for "https", 80 for any other), else "host:port"; an IPv6 literal
// gets its brackets back.
std::string hostHeaderValue(std::string_view host, int port, std::string_view scheme);

// Letter case and brackets do not tell two origins apart: "[::1]" and "::1"
// are one host, as are "LocalHost" and "localhost".
std::string normalizedHost(std::string_view host);
std::string lowercased(std::string_view text);

} // namespace RequestParser

} // namespace wendar
