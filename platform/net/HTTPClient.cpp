/*
 * Downloads a URL's whole body into memory. fetch turns the URL into text and runs fetchNow on a
 * dedicated download queue through onQueue. fetchNow builds a new libsoup session for each call
 * and sends a blocking GET. It rejects non-2xx answers, then reads the body in 64 KiB chunks up to
 * the caller's byte limit, throwing HTTPError with a case for each failure.
 */
#include "platform/net/HTTPClient.h"

#include "platform/dispatch/DispatchQueue.h"

#include <libsoup/soup.h>

#include <memory>

namespace wendar {

namespace {

struct ObjectReleaser {
    void operator()(void* object) const { g_object_unref(object); }
};
template <typename T> using Owned = std::unique_ptr<T, ObjectReleaser>;

// Without an answer within this time a transfer fails instead of hanging.
constexpr guint ioTimeoutSeconds = 60;

// Takes ownership of the error and frees it after copying its text; a null error gives "unknown
// error".
std::string takeMessage(GError* error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

std::vector<uint8_t> fetchNow(const std::string& url, std::size_t maximumBodyBytes) {
    Owned<SoupSession> session(soup_session_new_with_options("timeout", ioTimeoutSeconds, nullptr));
    Owned<SoupMessage> message(soup_message_new("GET", url.c_str()));
    // soup_message_new returns null for a URL it cannot parse.
    if (!message) {
        throw HTTPError(HTTPError::Case::transport, "Invalid URL " + url);
    }
    GError* error = nullptr;
    Owned<GInputStream> stream(soup_session_send(session.get(), message.get(), nullptr, &error));
    if (!stream) {
        throw HTTPError(HTTPError::Case::transport, takeMessage(error));
    }
    const int status = int(soup_message_get_status(message.get()));
    // For example, a 404 answer throws the status case with statusCode 404, without reading the
    // body.
    if (status < 200 || status > 299) {
        g_input_stream_close(stream.get(), nullptr, nullptr);
        throw HTTPError(HTTPError::Case::status, "The server answered with HTTP status " + std::to_string(status),
                        status);
    }
    std::vector<uint8_t> body;
    // An announced length sizes the body once: a large download never sits in
    // memory twice while its buffer grows.
    const goffset announced = soup_message_headers_get_content_length(soup_message_get_response_headers(message.get()));
    // Without a Content-Length header the length reads as 0, so the body is neither reserved nor
    // checked early. For example, with a 1 MiB limit, an announced 2 MiB body fails before any
    // read.
    if (announced > 0) {
        if (uint64_t(announced) > maximumBodyBytes) {
            g_input_stream_close(stream.get(), nullptr, nullptr);
            throw HTTPError(HTTPError::Case::tooLarge, "The download is larger than " +
                                                           std::to_string(maximumBodyBytes) + " bytes");
        }
        body.reserve(size_t(announced));
    }
    uint8_t chunk[65536];
    for (;;) {
        const gssize read = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &error);
        if (read < 0) {
            // After a read error the stream is only released by its Owned holder, not closed
            // first.
            throw HTTPError(HTTPError::Case::transport, takeMessage(error));
        }
        if (read == 0) {
            break;
        }
        // The check comes before inserting, so the body never exceeds the limit. With a limit of
        // 100000, a second 65536-byte chunk makes 131072 and throws. A body of exactly the limit
        // passes.
        if (body.size() + std::size_t(read) > maximumBodyBytes) {
            g_input_stream_close(stream.get(), nullptr, nullptr);
            throw HTTPError(HTTPError::Case::tooLarge, "The download is larger than " +
                                                           std::to_string(maximumBodyBytes) + " bytes");
        }
        body.insert(body.end(), chunk, chunk + read);
    }
    g_input_stream_close(stream.get(), nullptr, nullptr);
    return body;
}

DispatchQueue& downloadQueue() {
    // The queue is created on the first fetch and shared by all fetches.
    static DispatchQueue queue("HTTPClient downloads");
    return queue;
}

} // namespace

Task<std::vector<uint8_t>> HTTPClient::fetch(URL url, std::size_t maximumBodyBytes) {
    co_return co_await onQueue(downloadQueue(), [text = url.absoluteString(), maximumBodyBytes] {
        return fetchNow(text, maximumBodyBytes);
    });
}

} // namespace wendar
