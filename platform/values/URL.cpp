/*
 * Parses URL references by hand into scheme, authority, host, port, path, query and fragment, and
 * builds new URLs from those parts. The text is split from the end: the fragment comes off first,
 * then the query, and what remains is split into scheme, authority and path. Each part is checked
 * against its own character set, and percent escapes are accepted as they stand. The builders
 * fileURL and appendingPathComponent, and resolving, which uses GLib, put text together and send
 * it back through parse, so every URL they return has passed the same checks.
 */
#include "platform/values/URL.h"

#include "platform/values/AsciiText.h"
#include "platform/values/UnicodeText.h"

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace wendar {

namespace {

using GlibString = std::unique_ptr<char, decltype([](char* text) { g_free(text); })>;
using GlibBytes = std::unique_ptr<GBytes, decltype([](GBytes* bytes) { g_bytes_unref(bytes); })>;

// The RFC 3986 unreserved set: letters, digits and "-._~". These never need escaping.
bool isUnreserved(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelimiter(char c) {
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}
// The RFC 3986 pchar set without "%", which isValidPart handles on its own.
bool isPathCharacter(char c) {
    return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@';
}

// Whether every character of the part is allowed by the predicate or is a
// well-formed percent escape.
template <typename Allowed> bool isValidPart(std::string_view part, Allowed allowed) {
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '%') {
            // A "%" needs two hex digits after it. For "%41", i is 0 and i + 2 is 2, below the
            // size 3, so it passes. For a trailing "%4", i + 2 equals the size and the part is
            // refused.
            if (i + 2 >= part.size() || !isAsciiHexDigit(part[i + 1]) || !isAsciiHexDigit(part[i + 2])) {
                return false;
            }
            // Skips the two digits, so that "%25" is not read as a second escape.
            i += 2;
        } else if (!allowed(part[i])) {
            return false;
        }
    }
    return true;
}

bool isPathOrSlash(char c) {
    return isPathCharacter(c) || c == '/';
}
bool isPathOrSlashOrQuestion(char c) {
    return isPathOrSlash(c) || c == '?';
}

// The characters besides the unreserved ones that stay unescaped in a path.
constexpr const char* pathAndSlashCharacters = "!$&'()*+,;=:@/";
// The same without ":", which could turn the first segment of a relative reference into a scheme.
constexpr const char* pathAndSlashCharactersButColon = "!$&'()*+,;=@/";

} // namespace

// Not GUri's g_uri_split: a URL here keeps every part exactly as written, and
// GUri lower-cases the scheme and normalises escapes ("%41" becomes "A"), ends
// the user information at the first "@", lets quotes, braces and a second "#"
// through, and refuses bracketed hosts that are not IPv6 addresses.
std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    URL url;
    // The whole text is stored unchanged because equality, hashing and absoluteString all use it.
    url.string_ = std::string(text);
    std::string_view rest = text;

    // The first "#" ends everything before it. A second "#" lands inside the fragment, and the
    // fragment's character set refuses it.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        const std::string_view fragment = rest.substr(hash + 1);
        if (!isValidPart(fragment, isPathOrSlashOrQuestion)) {
            return std::nullopt;
        }
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    // The query is looked for only after the fragment has been cut off, so a "?" inside the
    // fragment stays in the fragment.
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!isValidPart(query, isPathOrSlashOrQuestion)) {
            return std::nullopt;
        }
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }

    // A scheme is a letter followed by letters, digits, "+", "-" or ".", ending in ":". In
    // "example.com/backends" no ":" ends such a run, so nothing is taken as a scheme and the text
    // stays a relative reference.
    if (isAsciiLetter(rest.front())) {
        size_t i = 1;
        while (i < rest.size() && (isAsciiLetter(rest[i]) || isAsciiDigit(rest[i]) || rest[i] == '+' ||
                                   rest[i] == '-' || rest[i] == '.')) {
            ++i;
        }
        if (i < rest.size() && rest[i] == ':') {
            url.scheme_ = std::string(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
    }

    // The authority runs up to the first "/" that follows. The query and fragment have already
    // been removed, so the authority cannot take them in.
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        const size_t slash = rest.find('/');
        const std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        url.hasAuthority_ = true;
        url.authority_ = std::string(authority);

        std::string_view hostAndPort = authority;
        // Only the last "@" is taken as the end of the user information. Because the
        // user-information check rejects "@", a text such as "a@b@host" is refused.
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            if (!isValidPart(userInfo,
                             [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; })) {
                return std::nullopt;
            }
            hostAndPort = authority.substr(at + 1);
        }
        std::string_view portText;
        bool hasPort = false;
        // A bracketed IP literal. For "[::1]:8080", close is 4, the literal is "::1" and the text
        // after it is ":8080".
        if (!hostAndPort.empty() && hostAndPort.front() == '[') {
            const size_t close = hostAndPort.find(']');
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            const std::string_view literal = hostAndPort.substr(1, close - 1);
            if (literal.empty() || !isValidPart(literal, [](char c) {
                    return isUnreserved(c) || isSubDelimiter(c) || c == ':';
                })) {
                return std::nullopt;
            }
            url.host_ = std::string(literal);
            const std::string_view after = hostAndPort.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') {
                    return std::nullopt;
                }
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            // Without brackets, the host may not contain ":", so the last colon starts the port.
            // In "example.com:443" the host is "example.com" and the port text is "443". When
            // there is no colon, substr takes the whole text as the host.
            const size_t colon = hostAndPort.rfind(':');
            const std::string_view host = hostAndPort.substr(0, colon);
            if (!isValidPart(host, [](char c) { return isUnreserved(c) || isSubDelimiter(c); })) {
                return std::nullopt;
            }
            url.host_ = std::string(host);
            if (colon != std::string_view::npos) {
                hasPort = true;
                portText = hostAndPort.substr(colon + 1);
            }
        }
        // An empty port, as in "host:", is accepted and leaves port_ unset.
        if (hasPort && !portText.empty()) {
            // At most five digits keeps the sum below 100000, so the int cannot overflow before
            // the range check. "65536" gets through here and is refused by the check below.
            if (portText.size() > 5) {
                return std::nullopt;
            }
            int port = 0;
            for (char c : portText) {
                if (!isAsciiDigit(c)) {
                    return std::nullopt;
                }
                port = port * 10 + (c - '0');
            }
            if (port > 65535) {
                return std::nullopt;
            }
            url.port_ = port;
        }
        if (!rest.empty() && rest.front() != '/') {
            return std::nullopt;
        }
    } else if (url.scheme_.empty()) {
        // In a relative reference a colon in the first segment would read as a scheme.
        const std::string_view firstSegment = rest.substr(0, rest.find('/'));
        // For example, "1x:y/z" has no scheme because it starts with a digit, and its first
        // segment "1x:y" holds a colon, so it is refused.
        if (firstSegment.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }

    // The path is whatever is left. It may be empty, or it may not start with "/" when there is no
    // authority.
    if (!isValidPart(rest, isPathOrSlash)) {
        return std::nullopt;
    }
    url.path_ = std::string(rest);
    return url;
}

URL URL::fileURL(std::string_view absolutePath, bool isDirectory) {
    std::string text = "file://" + percentEncoded(absolutePath, pathAndSlashCharacters);
    if (isDirectory && (text.back() != '/')) {
        text += '/';
    }
    // Every byte that the syntax does not allow was escaped above, so this parses.
    return *parse(text);
}

URL URL::fileURLWithPath(std::string_view path) {
    std::string absolute(path);
    // An empty or relative path is joined to the current folder. If the current folder cannot be
    // found, "/" is used in its place.
    if (absolute.empty() || absolute.front() != '/') {
        std::error_code error;
        const auto current = std::filesystem::current_path(error);
        absolute = (error ? std::string("/") : current.string()) + "/" + absolute;
    }
    std::error_code error;
    // A failed check, or a path that does not exist yet, counts as not a folder, so no trailing
    // "/" is added.
    const bool isDirectory = std::filesystem::is_directory(absolute, error);
    return fileURL(absolute, isDirectory && !error);
}

std::optional<std::string> URL::userInfo() const {
    const size_t at = authority_.rfind('@');
    // A "@" can only count as user information when there is an authority. A path such as "/a@b"
    // in a URL without an authority gives none.
    if (!hasAuthority_ || at == std::string::npos) {
        return std::nullopt;
    }
    return authority_.substr(0, at);
}

bool URL::isFileURL() const {
    return asciiLowercased(scheme_) == "file";
}

std::string URL::path() const {
    // The path was checked when parsed: every "%" starts a well-formed escape.
    gsize length = 0;
    // g_uri_unescape_bytes decodes bytes as they come, including "%00" and "%2F". The length taken
    // from GBytes keeps any NUL inside the decoded path.
    const GlibBytes bytes(g_uri_unescape_bytes(path_.data(), gssize(path_.size()), nullptr, nullptr));
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &length));
    std::string decoded(data ? data : "", length);
    // Only a trailing slash after something else is dropped. "/srv/repo/" gives "/srv/repo", and
    // "/" stays "/".
    if (decoded.size() > 1 && decoded.back() == '/') {
        decoded.pop_back();
    }
    return decoded;
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    // Rebuilds the text from the stored parts in the order scheme, authority, path, query,
    // fragment, so that the query and fragment stay after the new component.
    std::string text;
    if (!scheme_.empty()) {
        text += scheme_ + ":";
    }
    if (hasAuthority_) {
        text += "//" + authority_;
    }
    std::string path = path_;
    if (path.empty() ? hasAuthority_ : path.back() != '/') {
        path += '/';
    }
    // A colon could turn the first segment of a relative reference into a scheme.
    const bool relative = scheme_.empty() && !hasAuthority_;
    // In a relative reference the colon is escaped too, so "a:b" is appended as "a%3Ab".
    path += percentEncoded(component, relative ? pathAndSlashCharactersButColon : pathAndSlashCharacters);
    if (isDirectory) {
        path += '/';
    }
    text += path;
    if (query_) {
        text += "?" + *query_;
    }
    if (fragment_) {
        text += "#" + *fragment_;
    }
    return *parse(text);
}

std::optional<URL> URL::resolving(std::string_view reference) const {
    const std::string text(reference);
    // GLib applies the RFC 3986 merge and dot-segment rules and returns null when it cannot
    // resolve the reference.
    const GlibString resolved(g_uri_resolve_relative(string_.c_str(), text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!resolved) {
        return std::nullopt;
    }
    // The result is parsed again so that it meets this class's stricter syntax. GLib's output that
    // this parser rejects gives none.
    return URL::parse(resolved.get());
}

std::string percentEncoded(std::string_view text, const char* alsoAllowed) {
    const GlibString encoded(
        g_uri_escape_bytes(reinterpret_cast<const guint8*>(text.data()), text.size(), alsoAllowed));
    return encoded.get();
}

} // namespace wendar
