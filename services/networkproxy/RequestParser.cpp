/*
 * Checks and rewrites one HTTP request head for the proxy, and gives a parsed request or nullopt
 * when the head must be refused. parseRequestHead first checks the whole head for valid UTF-8 and
 * plain CR LF line ends. It then splits the request line into method, target and version, and
 * reads the headers one line at a time. Along the way it refuses anything that two readers could
 * take in different ways, and lifts out the proxy token header. The origin's scheme, host and port
 * come from an absolute target or else from the Host header. The head is then rebuilt with an
 * origin-form target and a matching Host header.
 */
#include "services/networkproxy/RequestParser.h"

#include "platform/values/UnicodeText.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace wendar::RequestParser {

namespace {

// ASCII ranges only, so the result does not depend on the locale or on the sign of char.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// The characters allowed in a method or header name; isToken adds that the text must not be empty.
bool isTokenCharacter(char c) {
    return isAlpha(c) || isDigit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Every character is one of the unreserved ones, a sub-delimiter, one of
// extra, or a well-formed percent-escape.
bool isUriComponent(std::string_view text, std::string_view extra) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A '%' needs two hex digits after it inside text. "a%2" fails because i + 2 equals the
        // size; "a%2F" passes, and i += 2 skips the digits.
        if (c == '%') {
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Strips spaces and tabs at both ends; text made only of them gives an empty view.
std::string_view trimmed(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Only name is lowered before comparing, so lowerName must already be lower case: ("Host", "host")
// matches, ("host", "Host") does not.
bool isNamed(std::string_view name, std::string_view lowerName) {
    return name.size() == lowerName.size() &&
           std::equal(name.begin(), name.end(), lowerName.begin(),
                      [](char a, char b) { return g_ascii_tolower(a) == b; });
}

// Line ends are CR LF and nothing else, and no other control character
// (a tab aside) occurs: a lone CR or LF is a line end to some readers and
// not to others, so a head with one is refused rather than read one way.
bool hasOnlyPlainLineEnds(std::string_view head) {
    for (size_t i = 0; i < head.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(head[i]);
        // A CR must be followed by LF, and ++i skips that LF. A bare LF (0x0a) is caught by the
        // control-character test below.
        if (c == '\r') {
            if (i + 1 >= head.size() || head[i + 1] != '\n') {
                return false;
            }
            ++i;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// A port written in a URI: digits only; nullopt when there are none.
struct UriPort {
    // value is nullopt for an empty port and -1 for digits too long for 64 bits. valid is false
    // only when a non-digit occurs.
    std::optional<std::int64_t> value;
    bool valid = true;
};

UriPort uriPort(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    if (!std::all_of(text.begin(), text.end(), isDigit)) {
        return {std::nullopt, false};
    }
    std::int64_t value = 0;
    // For example, "99999999999999999999" overflows, so it becomes -1, which the caller's 0..65535
    // check then refuses.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return {std::int64_t(-1), true}; // too long for any port: out of range
    }
    return {value, true};
}

// A target in absolute form ("http://host:port/path?query"): the parts of a
// URI with a scheme and a host.
struct AbsoluteTarget {
    std::string scheme; // lower-case
    std::string_view host;
    std::optional<std::int64_t> port;
    std::string_view path;
    std::string_view query;
};

// Whether the target starts with a scheme and "://": then it must parse as
// an absolute URI, or the head is refused.
bool looksAbsolute(std::string_view target) {
    if (target.empty() || !isAlpha(target[0])) {
        return false;
    }
    size_t end = 1;
    while (end < target.size() &&
           (isAlpha(target[end]) || isDigit(target[end]) || std::string_view("+-.").find(target[end]) !=
                                                                std::string_view::npos)) {
        ++end;
    }
    return target.substr(end, 3) == "://";
}

std::optional<AbsoluteTarget> parseAbsoluteTarget(std::string_view target) {
    AbsoluteTarget result;
    // Only called after looksAbsolute, and scheme characters exclude ':', so the first "://" is
    // the one right after the scheme.
    size_t schemeEnd = target.find("://");
    result.scheme = asciiLowercased(target.substr(0, schemeEnd));
    size_t position = schemeEnd + 3;
    size_t authorityEnd = target.find_first_of("/?#", position);
    if (authorityEnd == std::string_view::npos) {
        authorityEnd = target.size();
    }
    std::string_view authority = target.substr(position, authorityEnd - position);
    // Everything before the last '@' is userinfo: it is checked with ':' allowed, then dropped.
    // "user:pw@host:81" leaves "host:81".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (!isUriComponent(authority.substr(0, at), ":")) {
            return std::nullopt;
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        result.host = authority.substr(1, close - 1);
        if (result.host.find(':') == std::string_view::npos) {
            return std::nullopt; // brackets hold IPv6 literals only
        }
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
        }
    } else {
        // Unbracketed: the first colon splits host from port. "host:" gives an empty port text,
        // which means the scheme's default.
        size_t colon = authority.find(':');
        result.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
        }
        if (result.host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    // For a bracketed host this runs inet_pton on the text between the brackets.
    if (!isPlainHost(result.host)) {
        return std::nullopt;
    }
    UriPort port = uriPort(portText);
    if (!port.valid) {
        return std::nullopt;
    }
    result.port = port.value;

    std::string_view rest = target.substr(authorityEnd);
    size_t pathEnd = rest.find_first_of("?#");
    // The path runs from the end of the authority up to the first '?' or '#', and may be empty.
    result.path = rest.substr(0, pathEnd);
    if (!isUriComponent(result.path, ":@/")) {
        return std::nullopt;
    }
    if (pathEnd != std::string_view::npos && rest[pathEnd] == '?') {
        size_t queryEnd = rest.find('#', pathEnd);
        // If there is no '#', npos is passed as the length and substr clamps it. For "/a?b#c":
        // pathEnd 2, queryEnd 4, length 1, so the query is "b".
        result.query = rest.substr(pathEnd + 1, queryEnd == std::string_view::npos ? queryEnd : queryEnd - pathEnd - 1);
        if (!isUriComponent(result.query, ":@/?")) {
            return std::nullopt;
        }
    }
    // The fragment is checked like a query but never kept, so it is not sent onward.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos && !isUriComponent(rest.substr(hash + 1), ":@/?")) {
        return std::nullopt;
    }
    return result;
}

// An origin-form target goes onward as written: a path of visible ASCII,
// without a fragment.
bool isOriginFormTarget(std::string_view target) {
    // Bytes 0x21 through 0x7e, other than '#'. Bytes of 0x80 and up fail whether char is signed
    // (negative) or unsigned (above 0x7e).
    return !target.empty() && target[0] == '/' && std::all_of(target.begin(), target.end(), [](char c) {
        return c > 0x20 && c < 0x7f && c != '#';
    });
}

// The port after the Host header's colon: an optional sign and decimal
// digits within 64 bits; anything else (or nothing) means port 80.
std::int64_t hostHeaderPort(std::string_view text) {
    // The sign is only skipped for the digits test. "-1" stays negative and is refused later by
    // the range check.
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
        return 80;
    }
    std::int64_t value = 0;
    // from_chars does not take a leading '+', so it is dropped: "+8080" gives 8080. Overflow, ""
    // and "abc" all give 80.
    if (text[0] == '+') {
        text.remove_prefix(1);
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return 80;
    }
    return value;
}

struct HostAndPort {
    std::string_view host;
    std::int64_t port = 80;
};

// The origin named by a Host header: "host", "host:port", "[v6]" or "[v6]:port".
std::optional<HostAndPort> originOfHostHeader(std::string_view value) {
    if (!value.empty() && value[0] == '[') {
        size_t close = value.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view after = value.substr(close + 1);
        // After ']' only nothing or ":port" may follow, and the brackets must hold a colon.
        // "[::1]:8080" gives host "::1" and port 8080; "[::1]" gives port 80.
        if ((!after.empty() && after[0] != ':') || value.substr(1, close - 1).find(':') == std::string_view::npos) {
            return std::nullopt;
        }
        return HostAndPort{value.substr(1, close - 1), after.empty() ? 80 : hostHeaderPort(after.substr(1))};
    }
    size_t colon = value.find(':');
    if (colon == std::string_view::npos) {
        return HostAndPort{value, 80};
    }
    return HostAndPort{value.substr(0, colon), hostHeaderPort(value.substr(colon + 1))};
}

std::optional<std::uint64_t> contentLength(std::string_view value) {
    // No sign, no white space and no empty value; an overflowing value also gives nullopt. Either
    // way the caller refuses the head.
    if (value.empty() || !std::all_of(value.begin(), value.end(), isDigit)) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return length;
}

// Whether a Connection header's comma-separated options name "upgrade".
bool namesUpgradeOption(std::string_view value) {
    // Using <= also visits the piece after a trailing comma. "keep-alive, Upgrade" yields "
    // Upgrade", which is trimmed and matches; an empty value is looked at once and fails.
    for (size_t start = 0; start <= value.size();) {
        size_t end = std::min(value.find(',', start), value.size());
        if (isNamed(trimmed(value.substr(start, end - start)), "upgrade")) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool isHttpVersion(std::string_view text) {
    // Exactly "HTTP/" followed by one digit, '.', one digit, such as "HTTP/1.1".
    return text.size() == 8 && text.substr(0, 5) == "HTTP/" && isDigit(text[5]) && text[6] == '.' && isDigit(text[7]);
}

struct Header {
    std::string_view name;
    std::string value;
};

} // namespace

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter); }

// At most 253 characters. A colon marks an IPv6 literal without brackets, which inet_pton must
// accept. Any other host is checked for its characters alone.
bool isPlainHost(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    if (host.find(':') != std::string_view::npos) {
        in6_addr address;
        return inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
    }
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.'; });
}

std::string normalizedHost(std::string_view host) {
    // Strips one pair of enclosing brackets, then passes the rest through asciiLowercased.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return asciiLowercased(host);
}

std::string hostHeaderValue(std::string_view host, int port, std::string_view scheme) {
    // A host with a colon is bracketed. The port is left out when it is the scheme's default:
    // ("::1", 8080, "http") gives "[::1]:8080", and ("a.com", 443, "https") gives "a.com".
    std::string value = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    int defaultPort = scheme == "https" ? 443 : 80;
    if (port != defaultPort) {
        value += ":" + std::to_string(port);
    }
    return value;
}

std::optional<ParsedRequest> parseRequestHead(std::string_view head) {
    if (!g_utf8_validate_len(head.data(), head.size(), nullptr) || !hasOnlyPlainLineEnds(head)) {
        return std::nullopt;
    }
    // The request line runs up to the first CR LF, or over the whole head when there is none.
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    std::string_view pieces[3];
    size_t pieceCount = 0;
    // Runs of spaces separate the pieces, so "GET  /  HTTP/1.1" still gives three. Tabs do not
    // separate, and a fourth piece refuses the head.
    for (size_t position = 0; position < requestLine.size();) {
        size_t start = requestLine.find_first_not_of(' ', position);
        if (start == std::string_view::npos) {
            break;
        }
        size_t end = std::min(requestLine.find(' ', start), requestLine.size());
        if (pieceCount == 3) {
            return std::nullopt;
        }
        pieces[pieceCount++] = requestLine.substr(start, end - start);
        position = end;
    }
    if (pieceCount != 3 || !isToken(pieces[0]) || !isHttpVersion(pieces[2])) {
        return std::nullopt;
    }

    ParsedRequest parsed;
    std::vector<Header> headers;
    int hostHeaders = 0;
    int lengthHeaders = 0;
    int transferEncodings = 0;
    bool upgradeHeader = false;
    bool connectionUpgrade = false;
    size_t position = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        size_t end = head.find("\r\n", position);
        std::string_view line = head.substr(position, end == std::string_view::npos ? end : end - position);
        position = end == std::string_view::npos ? head.size() : end + 2;
        // The empty line ends the headers; nothing after it is read.
        if (line.empty()) {
            break;
        }
        // A line that starts with white space continues the previous one for
        // some readers and is a header of its own for others.
        if (line[0] == ' ' || line[0] == '\t') {
            return std::nullopt;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view name = trimmed(line.substr(0, colon));
        std::string_view value = trimmed(line.substr(colon + 1));
        if (!isToken(name)) {
            return std::nullopt;
        }
        // The token is kept in parsed but never added to headers, so it is not forwarded. A later
        // token header overwrites an earlier one.
        if (isNamed(name, tokenHeaderName)) {
            parsed.proxyToken = std::string(value);
            continue;
        }
        if (isNamed(name, "host")) {
            ++hostHeaders;
        } else if (isNamed(name, "content-length")) {
            ++lengthHeaders;
            std::optional<std::uint64_t> length = contentLength(value);
            if (!length) {
                return std::nullopt;
            }
            parsed.bodyLength = *length;
            parsed.bodyFraming = RequestBodyFraming::length;
        } else if (isNamed(name, "transfer-encoding")) {
            ++transferEncodings;
            // Only the single coding "chunked" passes, whatever its case; "gzip, chunked" is
            // refused.
            if (asciiLowercased(value) != "chunked") {
                return std::nullopt; // no other coding can tell where the body ends
            }
            parsed.bodyFraming = RequestBodyFraming::chunked;
        } else if (isNamed(name, "upgrade")) {
            upgradeHeader = true;
        } else if (isNamed(name, "connection")) {
            connectionUpgrade = connectionUpgrade || namesUpgradeOption(value);
        }
        // name still points into head. value is copied so that the Host value can be replaced
        // below.
        headers.push_back({name, std::string(value)});
    }
    // Two Host headers, or two ways to find the end of the body, leave it to
    // each reader which one counts.
    if (hostHeaders > 1 || lengthHeaders > 1 || transferEncodings > 1 || (lengthHeaders && transferEncodings)) {
        return std::nullopt;
    }
    // An Upgrade header that the Connection header does not name is not
    // asked for: an origin ignores it and goes on reading requests.
    parsed.upgrade = upgradeHeader && connectionUpgrade;
    // "Content-Length: 0" is framed the same as a request with no body.
    if (parsed.bodyFraming == RequestBodyFraming::length && parsed.bodyLength == 0) {
        parsed.bodyFraming = RequestBodyFraming::none;
    }

    // At most one Host header is left by now, so this finds it or none.
    auto hostHeader = std::find_if(headers.begin(), headers.end(), [](const Header& h) { return isNamed(h.name, "host"); });
    std::string_view targetText = pieces[1];
    std::string target;
    std::int64_t port = 0;
    if (looksAbsolute(targetText)) {
        std::optional<AbsoluteTarget> absolute = parseAbsoluteTarget(targetText);
        if (!absolute) {
            return std::nullopt;
        }
        parsed.originHost = normalizedHost(absolute->host);
        parsed.originScheme = absolute->scheme;
        // With no port in the target, https defaults to 443 and any other scheme to 80.
        port = absolute->port.value_or(parsed.originScheme == "https" ? 443 : 80);
        if (port < 0 || port > 65535) {
            return std::nullopt;
        }
        // The Host value is built from the absolute target. It replaces any Host header that was
        // sent, or is added last.
        std::string value = hostHeaderValue(parsed.originHost, int(port), parsed.originScheme);
        target = absolute->path.empty() ? "/" : std::string(absolute->path);
        if (!absolute->query.empty()) {
            target += "?" + std::string(absolute->query);
        }
        if (target.rfind("//", 0) == 0) {
            // As a path alone, "//name/..." reads as another authority to a
            // resolver of references: such a target keeps its absolute form.
            target = parsed.originScheme + "://" + value + target;
        }
        if (hostHeader != headers.end()) {
            hostHeader->value = std::move(value);
        } else {
            headers.push_back({"Host", std::move(value)});
        }
    } else {
        // Other than an absolute target, only "*" or an origin-form path is taken, and only when a
        // Host header was sent.
        if ((targetText != "*" && !isOriginFormTarget(targetText)) || hostHeader == headers.end()) {
            return std::nullopt;
        }
        std::optional<HostAndPort> origin = originOfHostHeader(hostHeader->value);
        // This refuses negative ports (from a '-' sign) and ports above 65535; a Host port that
        // could not be read has already become 80.
        if (!origin || !isPlainHost(origin->host) || origin->port < 0 || origin->port > 65535) {
            return std::nullopt;
        }
        // An origin-form request always names an http origin.
        parsed.originScheme = "http";
        parsed.originHost = normalizedHost(origin->host);
        port = origin->port;
        target = std::string(targetText);
    }
    // Both branches have checked 0..65535 by here, so the value fits.
    parsed.originPort = std::uint16_t(port);

    std::string& out = parsed.rewrittenHeader;
    out.reserve(head.size() + 32);
    // Method, target and version are joined by single spaces whatever spacing came in. The headers
    // follow in the order received, and a blank line ends the head.
    out.append(pieces[0]).append(" ").append(target).append(" ").append(pieces[2]).append("\r\n");
    for (const Header& header : headers) {
        out.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    out.append("\r\n");
    return parsed;
}

} // namespace wendar::RequestParser
