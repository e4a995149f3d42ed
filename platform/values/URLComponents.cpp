/*
 * Splits a parsed URL into editable optional parts and joins them back into a URL. url() writes
 * the parts out as text, parses that text, and refuses the result unless each part comes back
 * unchanged. This keeps edits from spilling into neighbouring parts.
 */
#include "platform/values/URLComponents.h"

namespace wendar {

// An empty scheme is kept as none. Host and port are copied only when the URL has an authority.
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
    std::string text;
    if (scheme) {
        text += *scheme + ":";
    }
    // Setting any of host, user information or port forces an authority ("//") to be written, even
    // with an empty host.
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
        // A host containing ":" is written as an IP literal, so "::1" becomes "[::1]".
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
    // Parsing back must give the same parts: a "?" or "#" in the path, a "#" in
    // the query, or a host with "/" or "@" in it would move text into another part.
    if (!result || (hasAuthority && result->host() != host.value_or("")) || (port && result->port() != port) ||
        result->encodedPath() != percentEncodedPath || result->query() != percentEncodedQuery ||
        result->fragment() != percentEncodedFragment) {
        return std::nullopt;
    }
    return result;
}

} // namespace wendar
