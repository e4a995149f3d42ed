// Downloads from a real HTTP server on loopback.

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/HttpDownload.h"
#include "tests/support/FileContents.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RefusingLoopbackPort.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestArchive.h"
#include "tests/support/ThrownError.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fstream>
#include <sstream>

using namespace wendar;
using namespace wendar::test;
using net::HttpDownload;
using net::HttpDownloadError;

namespace {

HttpDownloadError downloadError(const std::string& url, const std::string& path, std::uint64_t maxBytes) {
    return thrownError([&] { HttpDownload::downloadToFile(url, path, maxBytes); },
                       HttpDownloadError(HttpDownloadError::Kind::transport, "", 0, ""), "downloaded " + url);
}

} // namespace

TEST(HttpDownload, WritesTheBodyOfA200) {
    TemporaryDirectory served("wendar-served-");
    TemporaryDirectory target("wendar-target-");
    std::string body(300 * 1024, 'x');
    body += "end";
    std::ofstream(served.file("archive.bin"), std::ios::binary) << body;
    LoopbackHttpServer server(served.path());

    EXPECT_EQ(HttpDownload::downloadToFile(server.url("archive.bin"), target.file("a"), body.size()), body.size());
    EXPECT_EQ(fileContents(target.file("a")), body);
}

TEST(HttpDownload, RefusesAndLeavesNothing) {
    TemporaryDirectory served("wendar-served-");
    TemporaryDirectory target("wendar-target-");
    std::ofstream(served.file("big.bin")) << std::string(1000, 'b');
    LoopbackHttpServer server(served.path());
    const RefusingLoopbackPort closedPort;
    using Kind = HttpDownloadError::Kind;

    struct Case {
        const char* what;
        std::string url;
        std::uint64_t maxBytes;
        Kind kind;
        std::int64_t code;
    } cases[] = {
        {"not found", server.url("missing.bin"), 1 << 20, Kind::status, 404},
        {"one byte over the limit", server.url("big.bin"), 999, Kind::tooLarge, 999},
        {"not http", "file:///etc/passwd", 1 << 20, Kind::invalidURL, 0},
        {"no host", "http://", 1 << 20, Kind::invalidURL, 0},
        {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort.port()) + "/x", 1 << 20,
         Kind::transport, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpDownloadError error = downloadError(c.url, target.file("out"), c.maxBytes);
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        if (c.code >= 0) {
            EXPECT_EQ(error.code(), c.code);
        } else {
            EXPECT_FALSE(error.domain().empty());
        }
        EXPECT_NE(access(target.file("out").c_str(), F_OK), 0);
    }

    // An existing file is never overwritten.
    std::ofstream(target.file("taken")) << "mine";
    EXPECT_EQ(downloadError(server.url("big.bin"), target.file("taken"), 1 << 20).kind(), Kind::file);
    EXPECT_EQ(fileContents(target.file("taken")), "mine");
}

namespace {

// A server on loopback that answers one connection slowly: `head` at once,
// then `drip` over and over, a byte every 100 ms (nothing more when it is
// empty), until the client goes.
class DrippingServer {
public:
    DrippingServer(std::string head, std::string drip) {
        const LoopbackListener listener = listenOnLoopback(4);
        listener_ = listener.descriptor;
        port_ = listener.port;
        thread_ = std::thread([this, head = std::move(head), drip = std::move(drip)] {
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            send(client, head.data(), head.size(), MSG_NOSIGNAL);
            for (size_t i = 0; !stopped_ && i < 100000; ++i) {
                if (!drip.empty() && send(client, &drip[i % drip.size()], 1, MSG_NOSIGNAL) != 1) {
                    break;
                }
                // Wait 100 ms, or until the client closes its end.
                pollfd watch{client, POLLIN, 0};
                if (poll(&watch, 1, 100) > 0) {
                    char c;
                    if (recv(client, &c, 1, MSG_DONTWAIT) <= 0) {
                        break;
                    }
                }
            }
            close(client);
        });
    }
    ~DrippingServer() {
        stopped_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bundle.tar.gz"; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// Servers that send a byte now and then, in the headers or the body, or stall
// after the headers.
struct SlowServer {
    const char* what;
    std::string head;
    std::string drip;
};
const SlowServer slowServers[] = {
    {"dripping body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x"},
    {"dripping headers", "HTTP/1.1 200 OK\r\n", "X-Slow: yes\r\n"},
    {"stalled after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", ""},
};

} // namespace

// A server that keeps a download alive with a byte now and then, in its
// headers or its body, or stalls after them: the download ends at its time
// limit, and leaves nothing.
TEST(HttpDownload, EndsAtItsTimeLimitWhateverTheServerDoes) {
    for (const auto& c : slowServers) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory target("wendar-target-");
        DrippingServer server(c.head, c.drip);
        try {
            HttpDownload::downloadToFile(server.url(), target.file("a"), 1 << 20, std::chrono::seconds(1));
            ADD_FAILURE() << "downloaded";
        } catch (const HttpDownloadError& error) {
            EXPECT_EQ(error.kind(), HttpDownloadError::Kind::transport);
            EXPECT_EQ(error.domain(), "g-io-error-quark");
            EXPECT_EQ(error.code(), G_IO_ERROR_TIMED_OUT) << error.what();
        }
        EXPECT_NE(access(target.file("a").c_str(), F_OK), 0);
    }
}

// Its owner stops a download from another thread: one under way ends at once,
// one not yet begun fails as it starts, and nothing is left.
TEST(HttpDownload, StopsWhenItsOwnerCancelsIt) {
    struct Case {
        const char* what;
        std::string head;
        std::string drip;
        bool underWay; // cancelled once the body has begun, else before the download
    } cases[] = {
        {"a dripping body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x", true},
        {"stalled after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "", true},
        {"not yet begun", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory target("wendar-target-");
        DrippingServer server(c.head, c.drip);
        net::HttpDownloadCancellation cancellation;
        if (!c.underWay) {
            cancellation.cancel();
        }
        std::optional<HttpDownloadError> failure;
        std::thread download([&] {
            try {
                // A time limit far off: ending by it would be the failure.
                HttpDownload::downloadToFile(
                    server.url(), target.file("a"), 1 << 20, std::chrono::seconds(30),
                    HttpDownload::MinimumRate{1, std::chrono::seconds(30)}, &cancellation);
            } catch (const HttpDownloadError& error) {
                failure = error;
            }
        });
        if (c.underWay) {
            // The file appears once the headers are in.
            EXPECT_TRUE(
                DispatchQueue::runMainUntil([&] { return access(target.file("a").c_str(), F_OK) == 0; }));
            cancellation.cancel();
        }
        download.join();
        ASSERT_TRUE(failure.has_value()) << "downloaded";
        EXPECT_EQ(failure->kind(), HttpDownloadError::Kind::transport);
        EXPECT_EQ(failure->domain(), "g-io-error-quark");
        EXPECT_EQ(failure->code(), G_IO_ERROR_CANCELLED) << failure->what();
        // The owner's stop, told apart from a cancellation inside the HTTP library.
        EXPECT_STREQ(failure->what(), "The download was stopped");
        EXPECT_NE(access(target.file("a").c_str(), F_OK), 0);
    }
}

// A server that keeps the transfer alive, a byte now and then, but stays below
// the rate floor in a window is given up at the end of that window, long
// before the time limit; a transfer above the floor goes on.
TEST(HttpDownload, EndsATransferBelowTheMinimumRate) {
    const HttpDownload::MinimumRate floor{1024, std::chrono::milliseconds(1500)};
    for (const auto& c : slowServers) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory target("wendar-target-");
        DrippingServer server(c.head, c.drip);
        try {
            HttpDownload::downloadToFile(server.url(), target.file("a"), 1 << 20, std::chrono::minutes(5), floor);
            ADD_FAILURE() << "downloaded";
        } catch (const HttpDownloadError& error) {
            EXPECT_EQ(error.kind(), HttpDownloadError::Kind::transport);
            EXPECT_EQ(error.domain(), "g-io-error-quark");
            EXPECT_EQ(error.code(), G_IO_ERROR_TIMED_OUT);
            EXPECT_STREQ(error.what(), "The download received less than 1024 bytes in 1500 milliseconds");
        }
        EXPECT_NE(access(target.file("a").c_str(), F_OK), 0);
    }

    // 100 bytes in every window of 1.5 s: about ten times the drip of a byte
    // every 100 ms, well above the floor's.
    TemporaryDirectory target("wendar-target-");
    DrippingServer server("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", "y");
    EXPECT_EQ(HttpDownload::downloadToFile(server.url(), target.file("a"), 1 << 20, std::chrono::minutes(1),
                                           HttpDownload::MinimumRate{5, std::chrono::milliseconds(1500)}),
              40u);
    EXPECT_EQ(fileContents(target.file("a")), std::string(40, 'y'));
}
