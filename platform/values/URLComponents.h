#pragma once

#include "platform/values/URL.h"

#include <optional>
#include <string>
#include <string_view>

namespace wendar {

// The parts of a URL, to be changed one by one and put together again. Path,
// query and fragment are kept percent-encoded, exactly as written; the host is
// kept without the brackets of an IP literal.
//
// url() gives none when a part holds characters that its place in a URL does not
// allow (a "?" or "#" in the path, a "#" in the query, a space anywhere, a stray
// "%"), or when the parts cannot form a URL (a path without leading "/" after a
// host): changing a part never makes it mean something else. A plain value.
struct URLComponents {
    std::optional<std::string> scheme;
    std::optional<std::string> userInfo;
    std::optional<std::string> host;
    std::optional<int> port;
    std::string percentEncodedPath;
    std::optional<std::string> percentEncodedQuery;
    std::optional<std::string> percentEncodedFragment;

    URLComponents() = default;
    explicit URLComponents(const URL& url);
    // The parts of a URL text; none when the text is not a URL reference.
    static std::optional<URLComponents> fromString(std::string_view text);

    std::optional<URL> url() const;
};

} // namespace wendar
