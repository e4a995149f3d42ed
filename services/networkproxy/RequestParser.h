#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendar {

// How the body that follows a request head is delimited.
enum class RequestBodyFraming {
    none,    // no body: the next bytes are the next head
    length,  // Content-Length bytes
    chunked, // chunked transfer coding, through its last chunk and trailers
};

// What a request head asks for: the origin that it is meant for, the proxy
// token it carries, and the head to send to that origin in its place.
struct ParsedRequest {
    // The head for the origin, ending with its empty line; the token header
    // is left out, and an absolute target becomes a path with its Host header.
    std::string rewrittenHeader;
    // Lower-case when it comes from the target, otherwise "http".
    std::string originScheme;
    // Lower-case ASCII, an IPv6 literal without its brackets: the name that
    // is checked is the name that is connected to.
    std::string originHost;
    std::uint16_t originPort = 0;
    // Absent without a token header; an empty header value is an empty token.
    std::optional<std::string> proxyToken;
    RequestBodyFraming bodyFraming = RequestBodyFraming::none;
    std::uint64_t bodyLength = 0;
    // The request asks to switch protocols (an Upgrade header and "upgrade"
    // among the Connection options): if the origin agrees with a 101, the
    // bytes after its body are no longer HTTP requests.
    bool upgrade = false;

    bool operator==(const ParsedRequest&) const = default;
};

// Pure functions over request heads: no state, no input or output.
namespace RequestParser {

inline constexpr std::string_view tokenHeaderName = "x-kestro-proxy-token";

// head: the bytes of one request head through its CR LF CR LF. No result
// means a head that is malformed or ambiguous (one that an origin could read
// differently from this parser), whatever the reason.
std::optional<ParsedRequest> parseRequestHead(std::string_view head);

// The Host header value for an origin: the host alone on the scheme's default
// port (443 for "https", 80 for any other), else "host:port"; an IPv6 literal
// gets its brackets back.
std::string hostHeaderValue(std::string_view host, int port, std::string_view scheme);

// Letter case and brackets do not tell two origins apart: "[::1]" and "::1"
// are one host, as are "LocalHost" and "localhost". Only ASCII letters are
// folded: a host with other characters never names a registered origin.
std::string normalizedHost(std::string_view host);

// A name of letters, digits, "-", "_" and "." (an IPv4 literal is one), or an
// IPv6 literal without brackets.
bool isPlainHost(std::string_view host);
// A header name or method: the token characters of HTTP.
bool isToken(std::string_view text);

} // namespace RequestParser

} // namespace wendar
