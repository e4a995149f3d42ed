#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wendar::net {

// Why a download failed. A transport or file failure keeps the GLib error's
// domain, code and message, so callers can pass it on unchanged.
class HttpDownloadError : public std::runtime_error {
public:
    enum class Kind {
        invalidURL, // not an absolute http or https URL
        transport,  // connection, TLS, timeout, reading the body
        status,     // the final response was not 200 OK; code holds the status
        tooLarge,   // the body is larger than the caller's limit; code holds the limit
        file        // the file could not be created or written
    };

    HttpDownloadError(Kind kind, std::string domain, std::int64_t code, const std::string& message)
        : std::runtime_error(message), kind_(kind), domain_(std::move(domain)), code_(code) {}

    Kind kind() const { return kind_; }
    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }

private:
    Kind kind_;
    std::string domain_;
    std::int64_t code_;
};

// Fetches one URL with a GET through libsoup into a file. Blocking: call it
// from a thread of its own or a queue that may wait, never the main loop.
// Redirects are followed; only a final 200 OK counts, and its body may not
// exceed maxBytes (checked against Content-Length first, then while reading).
class HttpDownload {
public:
    // True for an absolute http or https URL that libsoup can request.
    static bool isDownloadableURL(const std::string& url);

    // Writes the body to a new file at path (which must not exist; mode 0666
    // less the umask). On failure nothing is left at path. Returns the
    // number of bytes written. Throws HttpDownloadError.
    static std::uint64_t downloadToFile(const std::string& url, const std::string& path, std::uint64_t maxBytes);
};

} // namespace wendar::net
