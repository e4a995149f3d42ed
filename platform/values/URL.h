#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendar {

// A parsed URL reference (RFC 3986), kept as the exact text it was made from.
//
// parse() accepts an absolute URL ("https://host/v0", "file:///srv/repo/") or a
// relative reference ("example.com/backends": no scheme, kept as written) and
// rejects texts that are not URL references at all: empty text, characters
// outside the URL character set (spaces, quotes, braces, non-ASCII, ...), a "%"
// not followed by two hexadecimal digits, a second "#", brackets outside a host,
// a port that is not a decimal number up to 65535.
//
// Two URLs are equal when their texts are equal (case and percent-encoding
// included), as stored repository lists compare them. A plain value; any thread.
class URL {
public:
    static std::optional<URL> parse(std::string_view text);
    // The file URL of an absolute path, its bytes percent-encoded where the URL
    // syntax needs it, with a trailing "/" when isDirectory is true.
    static URL fileURL(std::string_view absolutePath, bool isDirectory);
    // The same, with isDirectory true when a folder exists at the path now. A
    // relative path is taken relative to the current folder.
    static URL fileURLWithPath(std::string_view path);

    const std::string& absoluteString() const { return string_; }
    // Empty for a relative reference. As written (case kept).
    const std::string& scheme() const { return scheme_; }
    bool isFileURL() const;
    // The host as written, without brackets around an IP literal; empty when none.
    const std::string& host() const { return host_; }
    // Whether the URL has an authority ("//..."), even an empty one.
    bool hasAuthority() const { return hasAuthority_; }
    // The user information before "@" in the authority, as written; none without one.
    std::optional<std::string> userInfo() const;
    std::optional<int> port() const { return port_; }
    // The path with percent escapes decoded, without a trailing "/" (except for
    // the root folder itself).
    std::string path() const;
    // The path exactly as written, percent escapes included.
    const std::string& encodedPath() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool hasDirectoryPath() const { return !path_.empty() && path_.back() == '/'; }

    // This URL with one more path component (percent-encoded as needed; a "/" in
    // it separates components), and a trailing "/" when isDirectory is true;
    // query and fragment are kept.
    URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
    // The reference resolved against this URL by the rules of RFC 3986; none
    // when the reference cannot be resolved or the result is not a URL.
    std::optional<URL> resolving(std::string_view reference) const;

    bool operator==(const URL& other) const { return string_ == other.string_; }

private:
    URL() = default;

    std::string string_;
    std::string scheme_;
    bool hasAuthority_ = false;
    std::string authority_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Every byte escaped as "%XX" except the unreserved characters (letters, digits,
// "-", ".", "_", "~") and those in alsoAllowed, so that a value can never add an
// item to a query or end it.
std::string percentEncoded(std::string_view text, const char* alsoAllowed = nullptr);

} // namespace wendar

template <> struct std::hash<wendar::URL> {
    size_t operator()(const wendar::URL& url) const noexcept {
        return std::hash<std::string>()(url.absoluteString());
    }
};
