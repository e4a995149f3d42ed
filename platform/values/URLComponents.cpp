#include "platform/values/URLComponents.h"

namespace wendar {

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isPathCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// Path characters, "/", the extra ones allowed, and well-formed percent escapes only.
bool isValidPart(std::string_view part, std::string_view extra) {
    for (size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!isPathCharacter(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

} // namespace

URLComponents::URLComponents(const URL& url)
    : userInfo(url.userInfo()), percentEncodedPath(url.encodedPath()), percentEncodedQuery(url.query()),
      percentEncodedFragment(url.fragment()) {
    if (!url.scheme().empty()) {
        scheme = url.scheme();
    }
    if (url.hasAuthority()) {
        host = url.host();
        port = url.port();
    }
}

std::optional<URLComponents> URLComponents::fromString(std::string_view text) {
    auto url = URL::parse(text);
    if (!url) {
        return std::nullopt;
    }
    return URLComponents(*url);
}

std::optional<URL> URLComponents::url() const {
    if (!isValidPart(percentEncodedPath, "") ||
        (percentEncodedQuery && !isValidPart(*percentEncodedQuery, "?")) ||
        (percentEncodedFragment && !isValidPart(*percentEncodedFragment, "?"))) {
        return std::nullopt;
    }
    std::string text;
    if (scheme) {
        text += *scheme + ":";
    }
    const bool hasAuthority = host || userInfo || port;
    if (hasAuthority) {
        if (!percentEncodedPath.empty() && percentEncodedPath.front() != '/') {
            return std::nullopt;
        }
        text += "//";
        if (userInfo) {
            text += *userInfo + "@";
        }
        const std::string hostText = host.value_or("");
        text += hostText.find(':') != std::string::npos ? "[" + hostText + "]" : hostText;
        if (port) {
            if (*port < 0) {
                return std::nullopt;
            }
            text += ":" + std::to_string(*port);
        }
    } else if (percentEncodedPath.rfind("//", 0) == 0) {
        // Would read as an authority.
        return std::nullopt;
    }
    text += percentEncodedPath;
    if (percentEncodedQuery) {
        text += "?" + *percentEncodedQuery;
    }
    if (percentEncodedFragment) {
        text += "#" + *percentEncodedFragment;
    }
    auto result = URL::parse(text);
    // Parsing back must give the same parts (a host with "/" or "@" in it would not).
    if (!result || (hasAuthority && result->host() != host.value_or("")) || (port && result->port() != port)) {
        return std::nullopt;
    }
    return result;
}

} // namespace wendar
