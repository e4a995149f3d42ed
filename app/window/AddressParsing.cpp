/*
 * Turns typed text into a remote URL and the short text the address bar shows for it, and renders
 * remote URLs for display and editing. parseAddress trims the text, applies a leading "/" or "?"
 * to the base URL, expands port shorthands to localhost, and adds a missing http scheme before
 * URLComponents parses it. Every result goes through makeParsed, so its display text always comes
 * from displayString. isLoopbackHost decides when displayString shows only "Port N".
 */
#include "app/window/AddressParsing.h"

#include "platform/values/URLComponents.h"
#include "platform/values/UnicodeText.h"

#include <arpa/inet.h>

#include <cstring>

namespace wendar {

namespace {

// When URLComponents could not build a URL, this gives none, so a failed build surfaces as no
// parse result.
std::optional<ParsedAddress> makeParsed(std::optional<URL> url) {
    if (!url) {
        return std::nullopt;
    }
    std::string text = displayString(*url);
    return ParsedAddress{std::move(*url), std::move(text)};
}

} // namespace

std::optional<ParsedAddress> parseAddress(std::string_view typed, const std::optional<URL>& relativeTo) {
    std::string text = trimmingWhitespaceAndNewlines(typed);
    if (text.empty()) {
        return std::nullopt;
    }

    // "//host/path" names a host (scheme-relative), not a path of the page shown.
    const bool schemeRelative = text.starts_with("//");
    if ((text.starts_with("/") && !schemeRelative) || text.starts_with("?")) {
        if (!relativeTo) {
            return std::nullopt;
        }
        URLComponents components(*relativeTo);
        if (text.front() == '?') {
            components.percentEncodedQuery = text.substr(1);
        } else {
            components.percentEncodedPath = text;
        }
        return makeParsed(components.url());
    }

    // Port shorthands for the server's own host: ":3000/app" becomes "localhost:3000/app", and
    // "8080" (a leading digit, no colon) becomes "localhost:8080".
    if (text.starts_with(":")) {
        text = "localhost" + text;
    } else if (startsWithNumericCharacter(text) && text.find(':') == std::string::npos) {
        text = "localhost:" + text;
    }
    if (text.starts_with("//")) {
        text = "http:" + text;
    }
    if (text.find("://") == std::string::npos) {
        text = "http://" + text;
    }

    auto components = URLComponents::fromString(text);
    if (!components || !components->host || components->host->empty()) {
        return std::nullopt;
    }
    if (components->percentEncodedPath.empty()) {
        components->percentEncodedPath = "/";
    }
    return makeParsed(components->url());
}

std::string displayString(const URL& url) {
    if (!url.hasAuthority()) {
        return url.port() ? "Port " + std::to_string(*url.port()) : url.absoluteString();
    }
    const std::string& host = url.host();
    if (host.empty()) {
        return url.port() ? "Port " + std::to_string(*url.port()) : url.absoluteString();
    }
    // Loopback with a port reads "Port 8080"; loopback without a port shows just the host.
    if (isLoopbackHost(host)) {
        return url.port() ? "Port " + std::to_string(*url.port()) : host;
    }
    // An IPv6 literal keeps its brackets so that the port stays readable.
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (url.port()) {
        shown += ":" + std::to_string(*url.port());
    }
    return shown;
}

std::string editableAddressText(const URL& url) {
    const std::string& text = url.absoluteString();
    if (lowercased(url.scheme()) == "http" && lowercased(text.substr(0, 7)) == "http://") {
        return text.substr(7);
    }
    return text;
}

bool isLoopbackHost(std::string_view host) {
    if (lowercased(host) == "localhost") {
        return true;
    }
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

int64_t effectivePort(const URL& url) {
    if (url.port()) {
        return *url.port();
    }
    return lowercased(url.scheme()) == "https" ? 443 : 80;
}

} // namespace wendar
