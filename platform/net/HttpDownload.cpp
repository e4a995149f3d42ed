/*
 * Streams an HTTP GET body into a newly created file on the calling thread, under a size limit, a
 * total time limit and a minimum rate. downloadToFile checks the URL, builds its own session and
 * message, and arms a Watchdog whose shared State holds the GCancellable passed to the send and to
 * every read. Timers on a shared queue cancel it when time runs out or a window's rate is too low.
 * The HttpDownloadCancellation's stop function cancels it too. The first reason recorded decides
 * which error a failed read becomes. PartialFile creates the file exclusively and deletes it
 * unless keep() runs after the last byte.
 */
#include "platform/net/HttpDownload.h"

#include "platform/dispatch/DispatchQueue.h"

#include <libsoup/soup.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

// Domain name, code and message are copied into the exception before the GError is freed.
[[noreturn]] void throwGError(HttpDownloadError::Kind kind, GError* error) {
    HttpDownloadError failure(kind, g_quark_to_string(error->domain), error->code, error->message);
    g_error_free(error);
    throw failure;
}

// The errno value becomes a GFileError code, and the message reads "path: reason".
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
    // O_EXCL makes an existing path fail with EEXIST. A constructor that throws runs no
    // destructor, so that existing file is not unlinked.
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

    // Repeats short writes until all bytes are out, and retries writes interrupted by a signal.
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
    // The descriptor is cleared before close, so the destructor never closes it twice. kept_ is
    // set only after a successful close, so a failed close still unlinks the file.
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

// Cancels the download's I/O when its time is up, a window of its rate ends
// below the floor, or its owner stops it. One thread serves the watches of
// every download.
class Watchdog {
public:
    enum class Reason { none, timeLimit, tooSlow, cancelled };

    // The time-limit timer is always scheduled; a window of zero disables the rate checks. Timers
    // hold the shared State, so they may fire after the Watchdog is gone.
    Watchdog(std::chrono::milliseconds limit, HttpDownload::MinimumRate floor) : state_(std::make_shared<State>()) {
        state_->cancellable.reset(g_cancellable_new());
        timers().asyncAfter(limit, [state = state_] { state->stop(Reason::timeLimit); });
        if (floor.window.count() > 0) {
            checkRate(state_, floor, 0);
        }
    }
    // Once finished is set, later timer firings and stop calls do nothing.
    ~Watchdog() { state_->finished = true; }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    GCancellable* cancellable() const { return state_->cancellable.get(); }
    Reason reason() const { return state_->reason; }
    void received(std::uint64_t bytes) { state_->received += bytes; }
    // Safe to call from any thread, also after the download has finished.
    std::function<void()> stopper() const {
        return [state = state_] { state->stop(Reason::cancelled); };
    }

private:
    struct State {
        ObjectPtr<GCancellable> cancellable;
        std::atomic<std::uint64_t> received{0};
        std::atomic<bool> finished{false};
        std::atomic<Reason> reason{Reason::none};
        // The compare-exchange lets only the first reason through, so the token is cancelled once
        // and the reason never changes.
        void stop(Reason why) {
            Reason none = Reason::none;
            if (!finished && reason.compare_exchange_strong(none, why)) {
                g_cancellable_cancel(cancellable.get());
            }
        }
    };

    // Each window compares the received total with the total at the previous window's end. With
    // the default floor, 10000 bytes in a 60-second window stops the download as tooSlow.
    // Otherwise the check is scheduled again from the new total.
    static void checkRate(std::shared_ptr<State> state, HttpDownload::MinimumRate floor, std::uint64_t before) {
        timers().asyncAfter(floor.window, [state, floor, before] {
            if (state->finished) {
                return;
            }
            const std::uint64_t now = state->received;
            if (now - before < floor.bytes) {
                state->stop(Reason::tooSlow);
                return;
            }
            checkRate(state, floor, now);
        });
    }
    static DispatchQueue& timers() {
        // The queue is allocated once and never deleted.
        static auto* queue = new DispatchQueue("HttpDownload time limits");
        return *queue;
    }
    std::shared_ptr<State> state_;
};

} // namespace

// stop runs while the mutex is held.
void HttpDownloadCancellation::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stop_) {
        stop_();
    }
}

bool HttpDownloadCancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void HttpDownloadCancellation::setStop(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    // A cancellation made before the download registered stops the Watchdog at once, so the send
    // fails as cancelled.
    if (cancelled_) {
        stop();
    }
    stop_ = std::move(stop);
}

void HttpDownloadCancellation::clearStop() {
    std::lock_guard lock(mutex_);
    stop_ = nullptr;
}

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

std::uint64_t HttpDownload::downloadToFile(const std::string& url, const std::string& path,
                                           std::uint64_t maxBytes, std::chrono::milliseconds timeLimit,
                                           MinimumRate minimumRate, HttpDownloadCancellation* cancellation) {
    if (!isDownloadableURL(url)) {
        throw HttpDownloadError(HttpDownloadError::Kind::invalidURL, "HttpDownload", 0, "Invalid URL: " + url);
    }
    // A session of its own: libsoup sessions belong to the thread that made them.
    ObjectPtr<SoupSession> session(soup_session_new_with_options("timeout", requestTimeoutSeconds, nullptr));
    ObjectPtr<SoupMessage> message(soup_message_new("GET", url.c_str()));
    if (!message) {
        throw HttpDownloadError(HttpDownloadError::Kind::invalidURL, "HttpDownload", 0, "Invalid URL: " + url);
    }
    // Timing starts here, before connecting, so the first rate window includes the connection and
    // the response head.
    Watchdog limit(timeLimit, minimumRate);
    // Its owner may stop the download from now until it ends.
    struct Registration {
        HttpDownloadCancellation* cancellation;
        // Runs on every exit, throws included, so a later cancel() only sets the flag and no
        // longer holds this download's State.
        ~Registration() {
            if (cancellation) {
                cancellation->clearStop();
            }
        }
    } registration{cancellation};
    if (cancellation) {
        cancellation->setStop(limit.stopper());
    }
    // Picks the error from the Watchdog's reason. With none, the GLib error passes through
    // unchanged. A time limit or a low rate replaces it with G_IO_ERROR_TIMED_OUT; the default
    // 900000 ms limit reads "within 900 seconds". A stop replaces it with G_IO_ERROR_CANCELLED.
    auto throwTransport = [&](GError* error) {
        std::string message;
        switch (limit.reason()) {
        case Watchdog::Reason::none:
            throwGError(HttpDownloadError::Kind::transport, error);
        case Watchdog::Reason::timeLimit:
            message = "The download did not finish within " + std::to_string(timeLimit.count() / 1000) + " seconds";
            break;
        case Watchdog::Reason::tooSlow:
            message = "The download received less than " + std::to_string(minimumRate.bytes) + " bytes in " +
                      std::to_string(minimumRate.window.count()) + " milliseconds";
            break;
        case Watchdog::Reason::cancelled:
            g_error_free(error);
            throw HttpDownloadError(HttpDownloadError::Kind::transport, g_quark_to_string(G_IO_ERROR),
                                    G_IO_ERROR_CANCELLED, "The download was stopped");
        }
        g_error_free(error);
        throw HttpDownloadError(HttpDownloadError::Kind::transport, g_quark_to_string(G_IO_ERROR),
                                G_IO_ERROR_TIMED_OUT, message);
    };
    GError* error = nullptr;
    ObjectPtr<GInputStream> body(soup_session_send(session.get(), message.get(), limit.cancellable(), &error));
    if (!body) {
        throwTransport(error);
    }
    const unsigned status = soup_message_get_status(message.get());
    // Only 200 is accepted; a 204 or 206 also fails as a status error.
    if (status != SOUP_STATUS_OK) {
        g_input_stream_close(body.get(), nullptr, nullptr);
        throw HttpDownloadError(HttpDownloadError::Kind::status, "HttpDownload", status,
                                "HTTP status " + std::to_string(status));
    }
    SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
    // The announced length is compared only when the body is sent with Content-Length rather than
    // chunked.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        std::uint64_t(soup_message_headers_get_content_length(headers)) > maxBytes) {
        g_input_stream_close(body.get(), nullptr, nullptr);
        throwTooLarge(maxBytes);
    }

    // The file is created only after the status and size checks pass, so a rejected response
    // leaves nothing at path.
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
        limit.received(std::uint64_t(count));
        // The limit is checked before writing, so bytes past it never reach the file. Unwinding
        // then runs PartialFile's destructor, which removes the file.
        if (total > maxBytes) {
            g_input_stream_close(body.get(), nullptr, nullptr);
            throwTooLarge(maxBytes);
        }
        file.write(buffer, size_t(count));
    }
    g_input_stream_close(body.get(), nullptr, nullptr);
    // Only after the whole body is written does keep() mark the file to stay. If its close fails,
    // the file is still removed.
    file.keep();
    return total;
}

} // namespace wendar::net
