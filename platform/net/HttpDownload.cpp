#include "platform/net/HttpDownload.h"

#include "platform/dispatch/DispatchQueue.h"

#include <libsoup/soup.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace wendar::net {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// Like a URL session's default request timeout.
constexpr unsigned requestTimeoutSeconds = 60;

[[noreturn]] void throwGError(HttpDownloadError::Kind kind, GError* error) {
    HttpDownloadError failure(kind, g_quark_to_string(error->domain), error->code, error->message);
    g_error_free(error);
    throw failure;
}

[[noreturn]] void throwFileError(int number, const std::string& path) {
    throw HttpDownloadError(HttpDownloadError::Kind::file, g_quark_to_string(G_FILE_ERROR),
                            g_file_error_from_errno(number), path + ": " + std::strerror(number));
}

[[noreturn]] void throwTooLarge(std::uint64_t maxBytes) {
    throw HttpDownloadError(HttpDownloadError::Kind::tooLarge, "HttpDownload", std::int64_t(maxBytes),
                            "The download is larger than " + std::to_string(maxBytes) + " bytes");
}

// The file being written; removed unless the download completes.
class PartialFile {
public:
    explicit PartialFile(const std::string& path) : path_(path) {
        descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor_ < 0) {
            throwFileError(errno, path);
        }
    }
    ~PartialFile() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void write(const char* data, size_t length) {
        while (length > 0) {
            ssize_t written = ::write(descriptor_, data, length);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throwFileError(errno, path_);
            }
            data += written;
            length -= size_t(written);
        }
    }
    void keep() {
        int descriptor = descriptor_;
        descriptor_ = -1;
        if (::close(descriptor) != 0) {
            throwFileError(errno, path_);
        }
        kept_ = true;
    }

private:
    std::string path_;
    int descriptor_ = -1;
    bool kept_ = false;
};

// Cancels the download's I/O when its time is up. One thread serves the time
// limits of every download.
class TimeLimit {
public:
    explicit TimeLimit(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        GCancellable* cancellable = G_CANCELLABLE(g_object_ref(cancellable_.get()));
        timers().asyncAfter(limit, [cancellable] {
            g_cancellable_cancel(cancellable);
            g_object_unref(cancellable);
        });
    }
    GCancellable* cancellable() const { return cancellable_.get(); }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_.get()); }

private:
    static DispatchQueue& timers() {
        static auto* queue = new DispatchQueue("HttpDownload time limits");
        return *queue;
    }
    ObjectPtr<GCancellable> cancellable_;
};

} // namespace

bool HttpDownload::isDownloadableURL(const std::string& url) {
    std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(url.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), nullptr));
    if (!uri) {
        return false;
    }
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    return scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) && host &&
           *host;
}

std::uint64_t HttpDownload::downloadToFile(const std::string& url, const std::string& path, std::uint64_t maxBytes,
                                           std::chrono::milliseconds timeLimit) {
    if (!isDownloadableURL(url)) {
        throw HttpDownloadError(HttpDownloadError::Kind::invalidURL, "HttpDownload", 0, "Invalid URL: " + url);
    }
    // A session of its own: libsoup sessions belong to the thread that made them.
    ObjectPtr<SoupSession> session(soup_session_new_with_options("timeout", requestTimeoutSeconds, nullptr));
    ObjectPtr<SoupMessage> message(soup_message_new("GET", url.c_str()));
    if (!message) {
        throw HttpDownloadError(HttpDownloadError::Kind::invalidURL, "HttpDownload", 0, "Invalid URL: " + url);
    }
    TimeLimit limit(timeLimit);
    auto throwTransport = [&](GError* error) {
        if (limit.expired()) {
            g_error_free(error);
            throw HttpDownloadError(HttpDownloadError::Kind::transport, g_quark_to_string(G_IO_ERROR),
                                    G_IO_ERROR_TIMED_OUT,
                                    "The download did not finish within " +
                                        std::to_string(timeLimit.count() / 1000) + " seconds");
        }
        throwGError(HttpDownloadError::Kind::transport, error);
    };
    GError* error = nullptr;
    ObjectPtr<GInputStream> body(soup_session_send(session.get(), message.get(), limit.cancellable(), &error));
    if (!body) {
        throwTransport(error);
    }
    const unsigned status = soup_message_get_status(message.get());
    if (status != SOUP_STATUS_OK) {
        g_input_stream_close(body.get(), nullptr, nullptr);
        throw HttpDownloadError(HttpDownloadError::Kind::status, "HttpDownload", status,
                                "HTTP status " + std::to_string(status));
    }
    SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        std::uint64_t(soup_message_headers_get_content_length(headers)) > maxBytes) {
        g_input_stream_close(body.get(), nullptr, nullptr);
        throwTooLarge(maxBytes);
    }

    PartialFile file(path);
    std::uint64_t total = 0;
    char buffer[64 * 1024];
    while (true) {
        gssize count = g_input_stream_read(body.get(), buffer, sizeof buffer, limit.cancellable(), &error);
        if (count < 0) {
            throwTransport(error);
        }
        if (count == 0) {
            break;
        }
        total += std::uint64_t(count);
        if (total > maxBytes) {
            g_input_stream_close(body.get(), nullptr, nullptr);
            throwTooLarge(maxBytes);
        }
        file.write(buffer, size_t(count));
    }
    g_input_stream_close(body.get(), nullptr, nullptr);
    file.keep();
    return total;
}

} // namespace wendar::net
