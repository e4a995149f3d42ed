// Downloads from a real HTTP server on loopback.

#include "platform/net/HttpDownload.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestArchive.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace wendar;
using namespace wendar::test;
using net::HttpDownload;
using net::HttpDownloadError;

namespace {

HttpDownloadError downloadError(const std::string& url, const std::string& path, std::uint64_t maxBytes) {
    try {
        HttpDownload::downloadToFile(url, path, maxBytes);
    } catch (const HttpDownloadError& error) {
        return error;
    }
    ADD_FAILURE() << "downloaded " << url;
    return HttpDownloadError(HttpDownloadError::Kind::transport, "", 0, "");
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
        {"nobody listening", "http://127.0.0.1:1/x", 1 << 20, Kind::transport, -1},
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
