#pragma once

#include "platform/errors/Error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace wendar::net {

// Why a download failed. A transport or file failure keeps the GLib error's
// domain, code and message, so callers can pass it on unchanged.
class HttpDownloadError : public Error {
public:
    enum class Kind {
        invalidURL, // not an absolute http or https URL
        transport,  // connection, TLS, timeout, reading the body
        status,     // the final response was not 200 OK; code holds the status
        tooLarge,   // the body is larger than the caller's limit; code holds the limit
        file        // the file could not be created or written
    };

    HttpDownloadError(Kind kind, std::string domain, std::int64_t code, std::string message)
        : kind_(kind), domain_(std::move(domain)), code_(code), message_(std::move(message)) {}

    const char* what() const noexcept override { return message_.c_str(); }
    // Domain, code and message, as error objects show them in log lines.
    std::string text() const override {
        return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " " + quotedErrorPayload(message_);
    }

    Kind kind() const { return kind_; }
    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }

private:
    Kind kind_;
    std::string domain_;
    std::int64_t code_;
    std::string message_;
};

// Lets another thread stop a download: one under way ends at once, one not yet
// begun fails as it starts, both as a transport error (G_IO_ERROR_CANCELLED).
// Thread-safe; share it between the thread that downloads and the one that
// may stop it.
class HttpDownloadCancellation {
public:
    void cancel();
    bool isCancelled() const;

private:
    friend class HttpDownload;
    // Runs stop now when already cancelled, else on cancel() until cleared.
    void setStop(std::function<void()> stop);
    void clearStop();

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> stop_;
};

// Fetches one URL with a GET through libsoup into a file. Blocking: call it
// from a thread of its own or a queue that may wait, never the main loop.
// Redirects are followed; only a final 200 OK counts, and its body may not
// exceed maxBytes (checked against Content-Length first, then while reading).
// Besides the timeout of each read, the whole download has a time limit and a
// floor on its rate, so a server that sends a byte now and then cannot hold a
// download (and the thread that waits for it) for long.
class HttpDownload {
public:
    // At least `bytes` of the body in every `window` from the request's start
    // (the first window also covers connecting and the response's head).
    struct MinimumRate {
        std::uint64_t bytes;
        std::chrono::milliseconds window;
    };
    // Far below any real link: about 270 bytes a second.
    static constexpr MinimumRate defaultMinimumRate{16 * 1024, std::chrono::seconds(60)};

    // True for an absolute http or https URL that libsoup can request.
    static bool isDownloadableURL(const std::string& url);

    // Writes the body to a new file at path (which must not exist; mode 0666
    // less the umask). On failure nothing is left at path. Returns the
    // number of bytes written. Past timeLimit, or in a window below the
    // minimum rate, the download fails as a transport error
    // (G_IO_ERROR_TIMED_OUT); stopped through cancellation, as a transport
    // error too (G_IO_ERROR_CANCELLED). Throws HttpDownloadError.
    static std::uint64_t downloadToFile(const std::string& url, const std::string& path,
                                        std::uint64_t maxBytes,
                                        std::chrono::milliseconds timeLimit = std::chrono::minutes(15),
                                        MinimumRate minimumRate = defaultMinimumRate,
                                        HttpDownloadCancellation* cancellation = nullptr);
};

} // namespace wendar::net
