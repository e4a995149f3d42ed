#pragma once

#include "platform/values/URL.h"

#include <functional>
#include <optional>

namespace wendar {

// Where a backend's definition came from: the remote repository at a URL, or a
// local repository folder. The key by which backends are grouped into sections;
// equal when both are local, or both remote with equal URLs.
class BrowserSessionRepositorySource {
public:
    enum class Case { remote, local };

    static BrowserSessionRepositorySource remote(URL url) {
        return BrowserSessionRepositorySource(std::move(url));
    }
    static BrowserSessionRepositorySource local() { return BrowserSessionRepositorySource(std::nullopt); }

    Case sourceCase() const { return url_ ? Case::remote : Case::local; }
    // The repository's URL for remote; none for local.
    const std::optional<URL>& url() const { return url_; }

    bool operator==(const BrowserSessionRepositorySource&) const = default;

private:
    explicit BrowserSessionRepositorySource(std::optional<URL> url) : url_(std::move(url)) {}
    std::optional<URL> url_;
};

} // namespace wendar

template <> struct std::hash<wendar::BrowserSessionRepositorySource> {
    size_t operator()(const wendar::BrowserSessionRepositorySource& source) const noexcept {
        return source.url() ? std::hash<wendar::URL>()(*source.url()) * 31 + 1 : 0;
    }
};
