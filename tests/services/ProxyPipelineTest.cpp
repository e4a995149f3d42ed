// The proxy against hostile clients and silent origins, in this process with
// real sockets: every request head either refused with its status or passed
// on as the exact bytes the origin receives, and the descriptors and time a
// client may hold.

#include "services/networkproxy/KestroNetworkProxyController.h"
#include "services/networkproxy/ProxyListener.h"
#include "services/networkproxy/ProxyWorker.h"
#include "tests/services/ProxyTestPeers.h"
#include "tests/support/DistantAddresses.h"
#include "tests/support/NetworkWithBlackHoles.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

std::uint16_t startAndWait(KestroNetworkProxyController& controller) {
    auto promise = std::make_shared<std::promise<std::uint16_t>>();
    controller.start([promise](std::uint16_t port, std::optional<ipc::IpcError>) { promise->set_value(port); });
    return promise->get_future().get();
}

int openDescriptors() {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (dirent* entry = readdir(folder)) {
        count += entry->d_name[0] != '.';
    }
    closedir(folder);
    return count;
}

std::size_t activeConnections(KestroNetworkProxyController& controller) {
    std::promise<std::size_t> count;
    controller.loop().post([&] { count.set_value(controller.activeConnectionCount()); });
    return count.get_future().get();
}

const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// An origin that takes every byte until the proxy ends its sending side, and
// gives its answer to every request head as soon as that has come: it shows
// exactly what the proxy sent.
class RecordingOrigin {
public:
    explicit RecordingOrigin(std::string answer = ok)
        : origin_(std::make_unique<LoopbackOrigin>([this, answer](TcpConnection& connection) {
              char chunk[4096];
              std::size_t answered = 0;
              for (ssize_t count; (count = recv(connection.fd(), chunk, sizeof chunk, 0)) > 0;) {
                  std::string soFar;
                  {
                      std::lock_guard lock(mutex_);
                      received_.append(chunk, std::size_t(count));
                      soFar = received_;
                  }
                  for (std::size_t end; (end = soFar.find("\r\n\r\n", answered)) != std::string::npos;) {
                      answered = end + 4;
                      connection.send(answer);
                  }
              }
          })) {}
    int port() const { return origin_->port(); }
    std::string receivedSoFar() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Once the proxy has let go of it.
    std::string received() {
        origin_.reset();
        return received_;
    }

private:
    std::mutex mutex_;
    std::string received_;
    std::unique_ptr<LoopbackOrigin> origin_;
};

struct HeadCase {
    const char* name;
    std::string sent;
    // "200 OK" when the origin's answer comes back, else the refusal.
    std::string status;
    // Every byte the origin receives.
    std::string atOrigin;
    // Sent once the origin has received all of atOrigin.
    std::string later = {};
    // When not empty, every byte the client receives.
    std::string answer = {};
    // The origin's answer to each request head.
    std::string originAnswer = ok;
};

} // namespace

TEST(ProxyPipelineTest, EveryHeadIsRefusedOrReachesTheOriginAsChecked) {
    KestroNetworkProxyController controller;
    const std::uint16_t proxyPort = startAndWait(controller);
    ASSERT_NE(proxyPort, 0);

    RecordingOrigin probe;
    const std::string p = std::to_string(probe.port());
    probe.received();
    const std::string a = "127.0.0.1:" + p;
    const std::string token = "x-kestro-proxy-token: tok\r\n";
    auto refusal = [](const std::string& status, const std::string& body) {
        return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string forbidden = refusal("403 Forbidden", "Origin not allowed.");
    const std::string malformed = refusal("400 Bad Request", "Malformed request.");
    const std::string chunkedOk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "2\r\nok\r\n4;x=y\r\n\r\n\r\n\r\n0\r\nT: 1\r\n\r\n";
    const std::string headOk = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n";
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const std::string other = "x-kestro-proxy-token: tok-two\r\n";
    auto get = [&](const std::string& target, const std::string& headers) {
        return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
    };

    const HeadCase cases[] = {
        // What passes, and the head the origin gets for it.
        {"absolute target", get("http://" + a + "/x?y=1", token), "200 OK", get("/x?y=1", "Host: " + a + "\r\n")},
        {"origin form", get("/x", "Host: " + a + "\r\n" + token), "200 OK", get("/x", "Host: " + a + "\r\n")},
        {"origin form whose path starts with two slashes", get("//foo/bar", "Host: " + a + "\r\n" + token),
         "200 OK", get("//foo/bar", "Host: " + a + "\r\n")},
        {"absolute target whose path starts with two slashes keeps its authority",
         get("http://" + a + "//127.0.0.2/x", token), "200 OK",
         get("http://" + a + "//127.0.0.2/x", "Host: " + a + "\r\n")},
        {"host in capitals", get("/x", "Host: LOCALHOST:" + p + "\r\n" + token), "200 OK",
         get("/x", "Host: LOCALHOST:" + p + "\r\n")},
        {"every request of a connection is checked and loses its token",
         get("/one", "Host: " + a + "\r\n" + token) + get("/two", "Host: " + a + "\r\n" + token) +
             get("http://" + a + "/three", token),
         "200 OK",
         get("/one", "Host: " + a + "\r\n") + get("/two", "Host: " + a + "\r\n") +
             get("/three", "Host: " + a + "\r\n")},
        {"a body is passed on and the head after it is checked",
         "POST /p HTTP/1.1\r\nHost: " + a + "\r\n" + token + "Content-Length: 34\r\n\r\n" +
             "GET /q HTTP/1.1\r\nX-Not-A-Head: 1\r\n" + get("/r", "Host: " + a + "\r\n" + token),
         "200 OK",
         "POST /p HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 34\r\n\r\n" +
             "GET /q HTTP/1.1\r\nX-Not-A-Head: 1\r\n" + get("/r", "Host: " + a + "\r\n")},
        {"a chunked body is passed on and the head after it is checked",
         "POST /p HTTP/1.1\r\nHost: " + a + "\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n" +
             "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n" + get("/r", "Host: " + a + "\r\n" + token),
         "200 OK",
         "POST /p HTTP/1.1\r\nHost: " + a + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
             "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n" + get("/r", "Host: " + a + "\r\n")},

        // Refused before anything reaches an origin.
        {"non-ASCII host (KELVIN SIGN)", get("/x", "Host: \u212Aestro.test:" + p + "\r\n" + token),
         "400 Bad Request", ""},
        {"non-ASCII host in an absolute target", get("http://\u212Aestro.test:" + p + "/", token), "400 Bad Request",
         ""},
        {"percent-encoded host", get("http://127.0.0.%31:" + p + "/", token), "400 Bad Request", ""},
        {"braces in an absolute target", get("http://127.0.0.2:" + p + "/{x}", "Host: " + a + "\r\n" + token),
         "400 Bad Request", ""},
        {"bad escape in an absolute target", get("http://127.0.0.2:" + p + "/%zz", "Host: " + a + "\r\n" + token),
         "400 Bad Request", ""},
        {"backslash in an absolute target", get("http://127.0.0.2:" + p + "\\@" + a + "/", "Host: " + a + "\r\n" + token),
         "400 Bad Request", ""},
        {"CONNECT to another host", "CONNECT 127.0.0.2:" + p + " HTTP/1.1\r\nHost: " + a + "\r\n" + token + "\r\n",
         "400 Bad Request", ""},
        {"two Host headers", get("/x", "Host: " + a + "\r\nHost: 127.0.0.2:" + p + "\r\n" + token), "400 Bad Request",
         ""},
        {"a folded line that looks like a Host header", get("/x", "X-A: 1\r\n Host: " + a + "\r\n" + token),
         "400 Bad Request", ""},
        {"a bare LF hides a Host header", get("/x", "Host: " + a + "\r\nX-A: 1\nHost: 127.0.0.2:" + p + "\r\n" + token),
         "400 Bad Request", ""},
        {"a target that is no path and no URI", get("foo", "Host: " + a + "\r\n" + token), "400 Bad Request", ""},
        {"Content-Length and Transfer-Encoding together",
         get("/x", "Host: " + a + "\r\n" + token + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
         "400 Bad Request", ""},
        {"two Content-Length headers", get("/x", "Host: " + a + "\r\n" + token + "Content-Length: 1\r\nContent-Length: 2\r\n"),
         "400 Bad Request", ""},
        {"a transfer coding other than chunked", get("/x", "Host: " + a + "\r\n" + token + "Transfer-Encoding: gzip\r\n"),
         "400 Bad Request", ""},
        {"https", get("https://" + a + "/", token), "501 Not Implemented", ""},
        {"no token", get("/x", "Host: " + a + "\r\n"), "403 Forbidden", ""},
        {"another client's token", get("/x", "Host: " + a + "\r\n" + other), "403 Forbidden", ""},
        {"trailing dot", get("http://localhost.:" + p + "/", token), "403 Forbidden", ""},
        {"numeric host trick", get("http://127.1:" + p + "/", token), "403 Forbidden", ""},
        {"port out of range", get("http://127.0.0.1:70000/", token), "400 Bad Request", ""},

        // A later request that is refused ends the connection after the
        // earlier answer; the origin got only what was checked before it.
        {"a later request without a token", get("/one", "Host: " + a + "\r\n" + token), "200 OK",
         get("/one", "Host: " + a + "\r\n"), get("/two", "Host: " + a + "\r\n"), ok + forbidden},
        {"a later request with another client's token", get("/one", "Host: " + a + "\r\n" + token),
         "200 OK", get("/one", "Host: " + a + "\r\n"), get("/two", "Host: " + a + "\r\n" + other), ok + forbidden},
        {"a later request that does not parse", get("/one", "Host: " + a + "\r\n" + token), "200 OK",
         get("/one", "Host: " + a + "\r\n"), get("/two", "Host: " + a + "\r\nHost: " + a + "\r\n" + token),
         ok + malformed},
        {"a bad chunk after a checked head",
         "POST /p HTTP/1.1\r\nHost: " + a + "\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n", "200 OK",
         "POST /p HTTP/1.1\r\nHost: " + a + "\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\n",
         ok + malformed},

        // Pipelined: a later request that is not passed on is answered only
        // after the whole answer to the one before it.
        {"a pipelined request without a token is refused after the earlier answer",
         get("/one", "Host: " + a + "\r\n" + token) + get("/two", "Host: " + a + "\r\n"), "200 OK",
         get("/one", "Host: " + a + "\r\n"), {}, ok + forbidden},
        {"a pipelined request that does not parse is refused after the earlier answers",
         get("/one", "Host: " + a + "\r\n" + token) + get("/two", "Host: " + a + "\r\n" + token) + "BAD\r\n\r\n",
         "200 OK", get("/one", "Host: " + a + "\r\n") + get("/two", "Host: " + a + "\r\n"), {},
         ok + ok + malformed},
        {"a pipelined request for another origin closes after the earlier answer",
         get("/one", "Host: " + a + "\r\n" + token) + get("/two", "Host: localhost:" + p + "\r\n" + token), "200 OK",
         get("/one", "Host: " + a + "\r\n"), {}, ok},
        {"an earlier answer of a chunked body is whole before the refusal",
         get("/one", "Host: " + a + "\r\n" + token) + get("/two", "Host: " + a + "\r\n" + other), "200 OK",
         get("/one", "Host: " + a + "\r\n"), {}, chunkedOk + forbidden, chunkedOk},
        {"an interim 100 is not the answer; the refusal follows the final one",
         get("/one", "Host: " + a + "\r\n" + token) + get("/two", "Host: " + a + "\r\n"), "100 Continue",
         get("/one", "Host: " + a + "\r\n"), {}, "HTTP/1.1 100 Continue\r\n\r\n" + ok + forbidden,
         "HTTP/1.1 100 Continue\r\n\r\n" + ok},
        {"an answer to HEAD has no body; the refusal follows its head",
         "HEAD /one HTTP/1.1\r\nHost: " + a + "\r\n" + token + "\r\n" + get("/two", "Host: " + a + "\r\n"), "200 OK",
         "HEAD /one HTTP/1.1\r\nHost: " + a + "\r\n\r\n", {}, headOk + forbidden, headOk},

        // A protocol switch: only the origin's 101 to a request that asked
        // for it (Upgrade and Connection: upgrade) ends the checking.
        {"an Upgrade header alone leaves the next request checked",
         get("/one", "Host: " + a + "\r\n" + token + "Upgrade: websocket\r\n") +
             get("/second", "Host: evil.example\r\n" + token),
         "200 OK", get("/one", "Host: " + a + "\r\nUpgrade: websocket\r\n"), {}, ok + forbidden},
        {"an upgrade that the origin declines leaves the next request checked",
         get("/one", "Host: " + a + "\r\n" + token + "Upgrade: websocket\r\nConnection: Upgrade\r\n") +
             get("/second", "Host: evil.example\r\n" + token),
         "200 OK", get("/one", "Host: " + a + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), {},
         ok + forbidden},
        {"a 101 to a request that did not ask for it is no switch",
         get("/one", "Host: " + a + "\r\n" + token + "Upgrade: websocket\r\n") +
             get("/second", "Host: evil.example\r\n" + token),
         "101 Switching Protocols", get("/one", "Host: " + a + "\r\nUpgrade: websocket\r\n"), {}, switching,
         switching},
        {"the origin's 101 to an upgrade request makes the rest a tunnel",
         get("/ws", "Host: " + a + "\r\n" + token + "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n") +
             "\x81\x05hello",
         "101 Switching Protocols",
         get("/ws", "Host: " + a + "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n") + "\x81\x05hello",
         {}, switching, switching},
    };

    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOrigin origin(c.originAnswer);
        const std::string port = std::to_string(origin.port());
        auto here = [&](std::string text) {
            for (std::size_t at; (at = text.find(p)) != std::string::npos;) {
                text.replace(at, p.size(), port);
            }
            return text;
        };
        controller.registerOrigin(1, "tok", "http", "127.0.0.1", std::uint16_t(origin.port()));
        controller.registerOrigin(2, "tok", "http", "localhost", std::uint16_t(origin.port()));
        controller.registerOrigin(3, "tok", "http", "kestro.test", std::uint16_t(origin.port()));
        controller.registerOrigin(4, "tok-two", "http", "127.0.0.2", std::uint16_t(origin.port()));

        TcpConnection client("127.0.0.1", proxyPort);
        client.send(here(c.sent));
        if (!c.later.empty()) {
            ASSERT_TRUE(waitFor([&] { return origin.receivedSoFar() == here(c.atOrigin); }, 60s));
            client.send(here(c.later));
        }
        client.shutdownSending();
        std::string answer = client.readUntilClosed();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 " + c.status) << answer;
        if (!c.answer.empty()) {
            EXPECT_EQ(answer, c.answer);
        }
        EXPECT_EQ(origin.received(), here(c.atOrigin));
    }
}

TEST(ProxyPipelineTest, HeadDeadlineRefusalCloseAndSilentOriginGiveTheirDescriptorsBack) {
    KestroNetworkProxyController::Limits limits;
    limits.headDeadline = 300ms;
    limits.silentOriginAfterClientEnd = 300ms;
    limits.refusalLinger = 300ms;
    KestroNetworkProxyController controller(limits);
    const std::uint16_t proxyPort = startAndWait(controller);
    // Takes the request and says nothing, whatever comes, until the test
    // lets it go (its own sockets are in this process too).
    std::promise<void> letGo;
    std::shared_future<void> originMayEnd = letGo.get_future().share();
    LoopbackOrigin silent([&](TcpConnection& connection) {
        connection.readHead();
        originMayEnd.wait();
    });
    controller.registerOrigin(1, "tok", "http", "127.0.0.1", std::uint16_t(silent.port()));
    runPendingEvents(); // opens the main loop's own descriptor before the count
    const int before = openDescriptors();
    {
        // Clients that hold the proxy's sockets: one that never ends its head,
        // one that keeps its socket after a refusal, and ones that sent a
        // request to the silent origin and went away.
        TcpConnection endless("127.0.0.1", proxyPort);
        endless.send("GET / HTTP/1.1\r\nX-Filler: " + std::string(60000, 'f'));
        TcpConnection refused("127.0.0.1", proxyPort);
        refused.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
        EXPECT_EQ(refused.readHead().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
        for (int i = 0; i < 20; ++i) {
            TcpConnection gone("127.0.0.1", proxyPort);
            gone.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(silent.port()) +
                      "\r\nx-kestro-proxy-token: tok\r\n\r\n");
        }
        EXPECT_TRUE(waitFor([&] { return activeConnections(controller) == 0; }, 60s))
            << activeConnections(controller) << " connections still held";
        EXPECT_EQ(endless.readUntilClosed(), "") << "a head that does not end in time is dropped";
        EXPECT_EQ(refused.readUntilClosed(), "Origin not allowed.") << "a refused client is closed in time";
    }
    letGo.set_value();
    EXPECT_TRUE(waitFor([&] { return openDescriptors() == before; }, 60s))
        << openDescriptors() << " descriptors open, " << before << " before";

}

// Whether the peer has sent something (or closed) within the period.
bool readableWithin(TcpConnection& connection, std::chrono::milliseconds period) {
    pollfd watch{connection.fd(), POLLIN, 0};
    return poll(&watch, 1, int(period.count())) == 1;
}

TEST(ProxyPipelineTest, HalfClosedClientStillGetsItsAnswerAndAFullProxyShedsOnlyConnectionsWithoutARequest) {
    KestroNetworkProxyController::Limits limits;
    limits.maximumConnections = 2;
    limits.firstByteGrace = 0ms; // a connection that has not sent counts as silent at once
    limits.firstByteDeadline = 120s;
    limits.headDeadline = 120s;
    KestroNetworkProxyController controller(limits);
    const std::uint16_t proxyPort = startAndWait(controller);
    std::atomic<int> requestsAtOrigin{0};
    LoopbackOrigin origin([&](TcpConnection& connection) {
        connection.readHead();
        ++requestsAtOrigin;
        connection.readUntilClosed();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    controller.registerOrigin(1, "tok", "http", "127.0.0.1", std::uint16_t(origin.port()));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                                "\r\nx-kestro-proxy-token: tok\r\n\r\n";

    // Full with connections that hold a place without a request: each
    // newcomer takes the place of one, the silent one first.
    TcpConnection silent("127.0.0.1", proxyPort);
    TcpConnection halfHead("127.0.0.1", proxyPort);
    halfHead.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n");
    ASSERT_TRUE(waitFor([&] { return activeConnections(controller) == 2; }, 60s));
    TcpConnection first("127.0.0.1", proxyPort);
    first.send(request);
    EXPECT_EQ(silent.readUntilClosed(), "") << "the silent connection makes room";
    EXPECT_FALSE(readableWithin(halfHead, 0ms)) << "the head under way is still held";
    TcpConnection second("127.0.0.1", proxyPort);
    second.send(request);
    EXPECT_EQ(halfHead.readUntilClosed(), "") << "then the head under way makes room";

    // Every place holds a request now: a newcomer waits for one to end.
    ASSERT_TRUE(waitFor([&] { return requestsAtOrigin == 2; }, 60s));
    TcpConnection third("127.0.0.1", proxyPort);
    third.send(request);
    third.shutdownSending();
    EXPECT_FALSE(readableWithin(third, 200ms)); // a window in which nothing may happen
    EXPECT_FALSE(readableWithin(first, 0ms)) << "a connection with a request is never shed";

    first.shutdownSending();
    EXPECT_EQ(first.readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(third.readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    second.shutdownSending();
    EXPECT_EQ(second.readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// Sets the promise when it goes, however the test ends. Made after an origin
// whose handlers wait for the promise, it goes before that origin, which
// waits for its handlers.
struct SetWhenGone {
    std::promise<void>& promise;
    ~SetWhenGone() { promise.set_value(); }
};

// A full proxy makes room first with a connection whose client has closed it
// while its request waits on a silent origin (one whose client only ended its
// sending side still gets its answer), then with one that is idle between
// requests; a newcomer does not wait while there is such a connection.
TEST(ProxyPipelineTest, AFullProxyShedsConnectionsOfDepartedClientsThenIdleOnes) {
    KestroNetworkProxyController::Limits limits;
    limits.maximumConnections = 2;
    limits.silentOriginAfterClientEnd = 120s;
    KestroNetworkProxyController controller(limits);
    const std::uint16_t proxyPort = startAndWait(controller);
    std::atomic<int> atSilentOrigin{0};
    std::promise<void> letGo;
    LoopbackOrigin silent([&, mayEnd = letGo.get_future().share()](TcpConnection& connection) {
        connection.readHead();
        ++atSilentOrigin;
        mayEnd.wait();
    });
    SetWhenGone letGoAtEnd{letGo};
    LoopbackOrigin answering;
    controller.registerOrigin(1, "tok", "http", "127.0.0.1", std::uint16_t(silent.port()));
    controller.registerOrigin(2, "tok", "http", "127.0.0.1", std::uint16_t(answering.port()));
    auto request = [](int port) {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nx-kestro-proxy-token: tok\r\n\r\n";
    };

    {
        TcpConnection gone("127.0.0.1", proxyPort);
        gone.send(request(silent.port()));
        ASSERT_TRUE(waitFor([&] { return atSilentOrigin == 1; }, 60s));
    }
    TcpConnection halfClosed("127.0.0.1", proxyPort);
    halfClosed.send(request(silent.port()));
    ASSERT_TRUE(waitFor([&] { return atSilentOrigin == 2; }, 60s));
    halfClosed.shutdownSending();

    TcpConnection keptAlive("127.0.0.1", proxyPort);
    keptAlive.send(request(answering.port()));
    EXPECT_EQ(keptAlive.readResponse(), ok) << "the departed client's connection makes room";

    TcpConnection newcomer("127.0.0.1", proxyPort);
    newcomer.send(request(answering.port()));
    EXPECT_EQ(newcomer.readResponse(), ok) << "the idle connection makes room";
    EXPECT_EQ(keptAlive.readUntilClosed(), "");
    EXPECT_FALSE(readableWithin(halfClosed, 0ms)) << "a client that only ended its sending side waits on";
}

// A head that comes in pieces is not shed between them by newcomers before
// it has had its minimum age, nor a connection just accepted before its first
// bytes have come: newcomers wait for room instead.
TEST(ProxyPipelineTest, NeitherAYoungHeadNorAConnectionJustAcceptedIsShed) {
    KestroNetworkProxyController::Limits limits;
    limits.maximumConnections = 2;
    limits.headSheddingAge = 120s;
    limits.firstByteGrace = 120s;
    limits.firstByteDeadline = 120s;
    limits.headDeadline = 120s;
    KestroNetworkProxyController controller(limits);
    const std::uint16_t proxyPort = startAndWait(controller);
    LoopbackOrigin origin;
    controller.registerOrigin(1, "tok", "http", "127.0.0.1", std::uint16_t(origin.port()));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                                "\r\nx-kestro-proxy-token: tok\r\n\r\n";
    struct Case {
        const char* name;
        std::size_t sentFirst; // of the request, before the newcomer comes
    };
    for (const Case& c : {Case{"a head in pieces", 20}, Case{"a connection that has sent nothing yet", 0}}) {
        SCOPED_TRACE(c.name);
        TcpConnection held("127.0.0.1", proxyPort);
        if (c.sentFirst > 0) {
            held.send(request.substr(0, c.sentFirst));
        }
        TcpConnection other("127.0.0.1", proxyPort);
        other.send("G");
        ASSERT_TRUE(waitFor([&] { return activeConnections(controller) == 2; }, 60s));
        TcpConnection newcomer("127.0.0.1", proxyPort);
        newcomer.send(request);
        newcomer.shutdownSending();
        EXPECT_FALSE(readableWithin(newcomer, 200ms)); // a window in which nothing may happen

        held.send(request.substr(c.sentFirst));
        EXPECT_EQ(held.readResponse(), ok) << "pushed out before its head came";
        EXPECT_FALSE(readableWithin(other, 0ms)) << "so was the other";
        held.shutdownSending();
        EXPECT_EQ(held.readUntilClosed(), "");
        EXPECT_EQ(newcomer.readUntilClosed(), ok) << "the newcomer has the place that came free";
        other.reset();
        ASSERT_TRUE(waitFor([&] { return activeConnections(controller) == 0; }, 60s));
    }
}

// A client sends its head as soon as it has connected: a connection that
// says nothing is let go long before a head under way.
TEST(ProxyPipelineTest, ASilentConnectionHasAMuchShorterDeadlineThanAHeadUnderWay) {
    KestroNetworkProxyController::Limits limits;
    limits.firstByteDeadline = 300ms;
    limits.headDeadline = 120s;
    KestroNetworkProxyController controller(limits);
    const std::uint16_t proxyPort = startAndWait(controller);
    TcpConnection halfHead("127.0.0.1", proxyPort);
    halfHead.send("GET / HTTP/1.1\r\n");
    TcpConnection silent("127.0.0.1", proxyPort);
    EXPECT_EQ(silent.readUntilClosed(), "");
    EXPECT_FALSE(readableWithin(halfHead, 300ms)) << "the head under way keeps its own deadline";
}

namespace {

// The connections that the listeners of this thread's network namespace have
// dropped because their queue was full.
std::uint64_t listenDrops() {
    std::ifstream netstat("/proc/thread-self/net/netstat");
    for (std::string names, values; std::getline(netstat, names) && std::getline(netstat, values);) {
        if (names.rfind("TcpExt:", 0) != 0) {
            continue;
        }
        std::istringstream nameWords(names), valueWords(values);
        for (std::string name, value; nameWords >> name && valueWords >> value;) {
            if (name == "ListenDrops") {
                return std::stoull(value);
            }
        }
    }
    return 0;
}

// An origin on 127.0.0.1 that is slow to accept: its queue of connections is
// full, so that the system drops a client's first SYN (the client sends it
// again a second later, and again one or two seconds after that), and it is
// emptied only once that has happened, and fullFor more has passed. A
// connection to it takes a second or more, far longer than an attempt's
// delay; with fullFor 2.5 s, it is taken on the SYN sent 3 s after the first
// (either way the system spaces them). The one request on a connection is
// answered with ok, and the connection closed.
class SlowToAcceptOrigin {
public:
    explicit SlowToAcceptOrigin(std::chrono::milliseconds fullFor = 0ms) : fullFor_(fullFor) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        filler_ = std::make_unique<TcpConnection>("127.0.0.1", port_);
        dropsBefore_ = listenDrops();
        thread_ = std::thread([this] { run(); });
    }
    ~SlowToAcceptOrigin() {
        stopping_ = true;
        thread_.join();
        close(listener_);
    }
    SlowToAcceptOrigin(const SlowToAcceptOrigin&) = delete;
    SlowToAcceptOrigin& operator=(const SlowToAcceptOrigin&) = delete;

    int port() const { return port_; }

private:
    void run() {
        while (!stopping_ && listenDrops() == dropsBefore_) {
            std::this_thread::sleep_for(10ms);
        }
        for (const auto emptyAt = std::chrono::steady_clock::now() + fullFor_;
             !stopping_ && std::chrono::steady_clock::now() < emptyAt;) {
            std::this_thread::sleep_for(10ms);
        }
        for (pollfd waiting{listener_, POLLIN, 0}; !stopping_;) {
            if (poll(&waiting, 1, 50) == 1) {
                TcpConnection connection(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
                if (connection.fd() >= 0 && !filler_) {
                    connection.readHead();
                    connection.send(ok);
                }
                filler_.reset(); // the first one taken: the queue had it alone
            }
        }
    }

    int listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port_ = 0;
    std::unique_ptr<TcpConnection> filler_;
    std::uint64_t dropsBefore_ = 0;
    std::chrono::milliseconds fullFor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What the proxy answers to a request for host (the origin listens on port
// of each address of it), up to its close, or "" when nothing came within
// the wait. The client shuts its sending side right after the request, or
// the given while after it, unless told to keep it open (nullopt).
std::string answerFromProxy(std::uint16_t proxyPort, const std::string& host, int port,
                            std::chrono::milliseconds wait,
                            std::optional<std::chrono::milliseconds> shutSendingAfter = 0ms) {
    TcpConnection client("127.0.0.1", proxyPort);
    client.send("GET http://" + host + ":" + std::to_string(port) +
                "/ HTTP/1.1\r\nx-kestro-proxy-token: tok\r\n\r\n");
    if (shutSendingAfter) {
        std::this_thread::sleep_for(*shutSendingAfter);
        client.shutdownSending();
    }
    pollfd readable{client.fd(), POLLIN, 0};
    return poll(&readable, 1, int(wait.count())) == 1 ? client.readUntilClosed() : "";
}

std::string farAddress(int number) { return "203.0.113." + std::to_string(number); }

// The far addresses of the tests (DistantAddresses) and their round trips:
// those of the far-one and far-eight names about a second away, as over a
// satellite link or a link full of uploads, so that a SYN is sent again before
// the answer comes; those of the lossy names 1.2 s away, on a path that also
// loses the first three SYNs of each connection (it is made on the one sent
// 3 s after the first, or 7 s where the system doubles every wait); those of
// the farther names 4 s away; the one of far-second-among-black-holes 2.5 s
// away (a satellite link); those of late-refusals-first a twentieth of a
// second.
constexpr int firstLossy = 21, lossyAddresses = 40;
constexpr int firstFarther = 161, fartherAddresses = 30;
constexpr int farSecondInLine = 201;
const std::map<std::string, std::chrono::milliseconds> farRoundTrips = [] {
    std::map<std::string, std::chrono::milliseconds> roundTrips;
    for (int i = 1; i <= 8; ++i) {
        roundTrips[farAddress(i)] = 1000ms;
    }
    for (int i = firstLossy; i < firstLossy + lossyAddresses; ++i) {
        roundTrips[farAddress(i)] = 1200ms;
    }
    for (int i = firstFarther; i < firstFarther + fartherAddresses; ++i) {
        roundTrips[farAddress(i)] = 4000ms;
    }
    for (int i = 101; i <= 112; ++i) {
        roundTrips[farAddress(i)] = 50ms;
    }
    roundTrips[farAddress(farSecondInLine)] = 2500ms;
    return roundTrips;
}();
const std::map<std::string, int> firstSynsLost = [] {
    std::map<std::string, int> lost;
    for (int i = firstLossy; i < firstLossy + lossyAddresses; ++i) {
        lost[farAddress(i)] = 3;
    }
    return lost;
}();
constexpr std::size_t lateRefusals = 12;

// Lines of a hosts file that give name count addresses, from first on.
std::string farHosts(const std::string& name, int first, int count) {
    std::string hosts;
    for (int i = first; i < first + count; ++i) {
        hosts += farAddress(i) + " " + name + "\n";
    }
    return hosts;
}

// Lines of a hosts file that give name count black-holed addresses.
std::string silentHosts(const std::string& name, int count) {
    std::string hosts;
    for (int i = 1; i <= count; ++i) {
        hosts += "192.0.2." + std::to_string(i) + " " + name + "\n";
    }
    return hosts;
}

// A name's addresses in the order the proxy tries them: ports come with the
// request. Those of 192.0.2.0/24 hear nothing back; those of 203.0.113.0/24
// are far (farRoundTrips), and refuse on any port but the far origin's.
const std::string hostsWithBlackHoles = [] {
    std::string hosts = "::1 refused-first\n"
                        "127.0.0.1 refused-first\n"
                        "192.0.2.1 silent-first\n"
                        "127.0.0.1 silent-first\n"
                        "192.0.2.1 four-silent-first\n"
                        "192.0.2.2 four-silent-first\n"
                        "192.0.2.3 four-silent-first\n"
                        "192.0.2.4 four-silent-first\n"
                        "127.0.0.1 four-silent-first\n"
                        "127.0.0.1 slow-first\n"
                        "192.0.2.1 slow-first\n"
                        "127.0.0.1 slow-then-three-silent\n"
                        "192.0.2.1 slow-then-three-silent\n"
                        "192.0.2.2 slow-then-three-silent\n"
                        "192.0.2.3 slow-then-three-silent\n"
                        "127.0.0.1 slower-then-three-silent\n"
                        "192.0.2.1 slower-then-three-silent\n"
                        "192.0.2.2 slower-then-three-silent\n"
                        "192.0.2.3 slower-then-three-silent\n"
                        "192.0.2.1 silent-only\n"
                        "192.0.2.2 silent-only\n";
    hosts += silentHosts("nine-silent-first", 9) + "127.0.0.1 nine-silent-first\n";
    hosts += silentHosts("twenty-silent-first", 20) + "127.0.0.1 twenty-silent-first\n";
    hosts += farHosts("far-one", 1, 1) + farHosts("far-eight", 1, 8);
    hosts += silentHosts("eight-silent-then-far-eight", 8) + farHosts("eight-silent-then-far-eight", 1, 8);
    hosts += farHosts("lossy-one", firstLossy, 1) + farHosts("lossy-eight", firstLossy, 8) +
             farHosts("lossy-sixteen", firstLossy, 16) + farHosts("lossy-forty", firstLossy, 40);
    hosts += farHosts("farther-one", firstFarther, 1) + farHosts("farther-thirty", firstFarther, 30);
    // Second in line: it is still open when it answers, though the places
    // take turns at the black-holed ones behind it meanwhile.
    hosts += "192.0.2.1 far-second-among-black-holes\n" +
             farHosts("far-second-among-black-holes", farSecondInLine, 1) +
             "192.0.2.2 far-second-among-black-holes\n192.0.2.3 far-second-among-black-holes\n";
    hosts += farHosts("late-refusals-first", 101, int(lateRefusals));
    return hosts + "127.0.0.1 late-refusals-first\n";
}();

} // namespace

// A name whose first address refuses, or never answers (a dead route, a
// firewall that drops every packet, a broken IPv6 path), is served from a
// later address within seconds, not after the minutes of the system's SYN
// retries; an address that is only slow to accept (on the SYN sent again
// after a second, or on the one sent 3 s after the first), or far, is still
// tried while the later ones are, and wins when it answers first: no attempt
// is closed before it could have been answered, however many addresses come
// after it. A name whose every address is far or lossy (each answers only
// after seconds more than the first attempts have before later addresses
// take their places) is served as from one of its addresses, however many
// there are.
TEST(ProxyPipelineTest, ANameIsServedFromTheFirstOfItsAddressesToAccept) {
    std::optional<std::string> missing = runInNetworkWithBlackHoles(hostsWithBlackHoles, [] {
        KestroNetworkProxyController controller;
        const std::uint16_t proxyPort = startAndWait(controller);
        LoopbackOrigin origin;
        DistantAddresses distant(farRoundTrips, firstSynsLost);
        LoopbackOrigin farOrigin(LoopbackOrigin::Listening{distant.listen()});
        enum class Origin { loopback, slowToAccept, slowerToAccept, far };
        struct Case {
            std::string host;
            Origin origin;
            // A name of one such address (a row before), and how much longer
            // this one may take: two round trips (the connection, the
            // request), as for one address, not the round trips of attempts
            // made again after earlier ones were closed unanswered.
            std::string asOne = {};
            std::chrono::milliseconds within = 0ms;
        };
        const Case cases[] = {{"refused-first", Origin::loopback},
                              {"silent-first", Origin::loopback},
                              {"four-silent-first", Origin::loopback},
                              {"nine-silent-first", Origin::loopback},
                              {"twenty-silent-first", Origin::loopback},
                              {"slow-first", Origin::slowToAccept},
                              {"slow-then-three-silent", Origin::slowToAccept},
                              {"slower-then-three-silent", Origin::slowerToAccept},
                              {"far-one", Origin::far},
                              {"far-eight", Origin::far, "far-one", 500ms},
                              {"eight-silent-then-far-eight", Origin::far},
                              {"lossy-one", Origin::far},
                              {"lossy-eight", Origin::far, "lossy-one", 1500ms},
                              {"lossy-sixteen", Origin::far, "lossy-one", 1500ms},
                              {"lossy-forty", Origin::far, "lossy-one", 1500ms},
                              {"farther-one", Origin::far},
                              {"farther-thirty", Origin::far, "farther-one", 1500ms},
                              {"far-second-among-black-holes", Origin::far}};
        std::map<std::string, std::chrono::steady_clock::duration> took;
        const auto milliseconds = [&](const std::string& host) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(took[host]).count();
        };
        std::uint32_t id = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.host);
            // Each its own: one takes a connection quickly once it has dropped a SYN.
            std::unique_ptr<SlowToAcceptOrigin> slowOrigin;
            int port = c.origin == Origin::far ? farOrigin.port() : origin.port();
            if (c.origin == Origin::slowToAccept || c.origin == Origin::slowerToAccept) {
                slowOrigin = std::make_unique<SlowToAcceptOrigin>(c.origin == Origin::slowerToAccept ? 2500ms : 0ms);
                port = slowOrigin->port();
            }
            controller.registerOrigin(++id, "tok", "http", c.host, std::uint16_t(port));
            // Far below the system's retries (over two minutes for one
            // address), above what it takes (a few seconds at most, 8 s for
            // the farther names, some 14 s behind nine black holes, 25.5 s
            // behind twenty), short of the connect deadline's 504.
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(answerFromProxy(proxyPort, c.host, port, 29s), ok);
            took[c.host] = std::chrono::steady_clock::now() - started;
            if (!c.asOne.empty()) {
                EXPECT_LT(took[c.host], took[c.asOne] + c.within)
                    << c.asOne << " took " << milliseconds(c.asOne) << " ms, " << c.host << " "
                    << milliseconds(c.host) << " ms";
            }
        }
        // Black-holed addresses are still passed over within seconds, even
        // once every place for an attempt is taken: the live address comes
        // after the first attempts have been open for 3.5 s.
        EXPECT_LT(took["four-silent-first"], 6s) << milliseconds("four-silent-first") << " ms";
        // However many there are: while the oldest attempt waits, the two
        // other places take turns at a new address every 3.5 s (the live
        // address after nine black holes is tried at 14.25 s, the first far
        // address after eight at 11 s and answered a second later), and once
        // the search is 15 s old all three do (after twenty, at 25.5 s).
        EXPECT_LT(took["nine-silent-first"], 18s) << milliseconds("nine-silent-first") << " ms";
        EXPECT_LT(took["twenty-silent-first"], 28s) << milliseconds("twenty-silent-first") << " ms";
        EXPECT_LT(took["eight-silent-then-far-eight"], 16s) << milliseconds("eight-silent-then-far-eight") << " ms";
        // The lossy paths lost SYNs: the connection came on a SYN sent again.
        EXPECT_GE(took["lossy-one"], 3s) << milliseconds("lossy-one") << " ms";
    });
    if (missing) {
        GTEST_SKIP() << *missing;
    }
}

// An address whose refusal comes late (from a far host with nothing on the
// port) is passed over as soon as the refusal comes, not at the next attempt's
// delay: a name of twelve such addresses, each refusing after 50 ms, before a
// live one is served after some twelve round trips, well under twelve
// attempt delays (3 s).
TEST(ProxyPipelineTest, AnAddressThatRefusesLateIsPassedOverAsSoonAsItRefuses) {
    std::optional<std::string> missing = runInNetworkWithBlackHoles(hostsWithBlackHoles, [] {
        KestroNetworkProxyController controller;
        const std::uint16_t proxyPort = startAndWait(controller);
        LoopbackOrigin origin;
        DistantAddresses distant(farRoundTrips);
        controller.registerOrigin(1, "tok", "http", "late-refusals-first", std::uint16_t(origin.port()));
        controller.registerOrigin(2, "tok", "http", "refused-first", std::uint16_t(origin.port()));
        // The hosts file read, as it is once the proxy has run for a while.
        ASSERT_EQ(answerFromProxy(proxyPort, "refused-first", origin.port(), 20s), ok);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(answerFromProxy(proxyPort, "late-refusals-first", origin.port(), 20s), ok);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, lateRefusals * 50ms) << "the refusals did not come late";
        EXPECT_LT(took, lateRefusals * 250ms / 2)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    });
    if (missing) {
        GTEST_SKIP() << *missing;
    }
}

// A name whose every address never answers gets its 504 once the connect
// deadline has passed, not before; also a client that has shut its sending
// side after its request (or while the addresses are tried), however soon
// after that an origin counts as silent: no origin is silent before it has
// been reached. An origin that accepts and then says nothing to a client that
// has shut its sending side gets its 504 too, once the silence after the
// client's end has lasted its while from the connection, far or not.
TEST(ProxyPipelineTest, ANameThatNeverAnswersGetsA504AtTheConnectDeadline) {
    std::optional<std::string> missing = runInNetworkWithBlackHoles(hostsWithBlackHoles, [] {
        DistantAddresses distant(farRoundTrips);
        // Takes connections (the system does) and never reads nor answers.
        const int silentListener = distant.listen();
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(silentListener, reinterpret_cast<sockaddr*>(&bound), &length);
        const int silentPort = ntohs(bound.sin_port);
        const std::string noAddress = "No address of the origin accepted a connection in time.";
        const std::string noAnswer = "The origin did not answer in time.";
        struct Case {
            const char* name;
            std::optional<std::chrono::milliseconds> shutSendingAfter;
            std::chrono::milliseconds silentOriginAfterClientEnd;
            const char* host = "silent-only";
            int port = 80;
            const std::string* body = nullptr; // by default noAddress
            std::chrono::milliseconds connectDeadline = 2s;
        };
        const Case cases[] = {
            {"the client keeps its sending side open", std::nullopt, 30s},
            {"the client shut its sending side", 0ms, 30s},
            {"the client shut its sending side; silence after it as long as the deadline (as by default)", 0ms, 2s},
            {"the client shut its sending side; silence after it shorter than the deadline", 0ms, 1s},
            {"the client shut its sending side while the addresses were tried; silence after it shorter than the "
             "deadline",
             500ms, 1s},
            {"the client shut its sending side; the far origin accepts and stays silent", 0ms, 2s, "far-one",
             silentPort, &noAnswer, 10s},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string& body = c.body ? *c.body : noAddress;
            KestroNetworkProxyController::Limits limits;
            limits.connectDeadline = c.connectDeadline;
            limits.silentOriginAfterClientEnd = c.silentOriginAfterClientEnd;
            KestroNetworkProxyController controller(limits);
            const std::uint16_t proxyPort = startAndWait(controller);
            controller.registerOrigin(1, "tok", "http", c.host, std::uint16_t(c.port));
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(answerFromProxy(proxyPort, c.host, c.port, 20s, c.shutSendingAfter),
                      "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
            EXPECT_GE(std::chrono::steady_clock::now() - started,
                      c.body ? limits.silentOriginAfterClientEnd : limits.connectDeadline);
        }
        close(silentListener);
    });
    if (missing) {
        GTEST_SKIP() << *missing;
    }
}

namespace {

// Holds an event loop with a task that waits there until release() (or until
// the hold goes), as a loop held up by other work: what happens meanwhile on
// its sockets and timers waits for it.
class LoopHold {
public:
    explicit LoopHold(EventLoop& loop) {
        auto held = std::make_shared<std::promise<void>>();
        std::future<void> isHeld = held->get_future();
        loop.post([held, released = released_.get_future().share()] {
            held->set_value();
            released.wait();
        });
        isHeld_ = isHeld.wait_for(60s) == std::future_status::ready;
        since_ = std::chrono::steady_clock::now();
    }
    ~LoopHold() { release(); }
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;

    bool isHeld() const { return isHeld_; }
    // A moment after the task began to run: everything that the loop did
    // before the hold, it did before this.
    std::chrono::steady_clock::time_point since() const { return since_; }
    void release() {
        if (!releasedOnce_) {
            releasedOnce_ = true;
            released_.set_value();
        }
    }

private:
    std::promise<void> released_;
    bool releasedOnce_ = false;
    bool isHeld_ = false;
    std::chrono::steady_clock::time_point since_;
};

// The proxy's side of each connection has every byte of its client's: they
// wait there unread.
bool bytesWaitAtProxy(int proxyPort, const std::vector<std::unique_ptr<TcpConnection>>& clients,
                      std::size_t count) {
    std::size_t waiting = 0;
    const std::vector<TcpSocketState> sockets = ipv4TcpSockets();
    for (const auto& client : clients) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(client->fd(), reinterpret_cast<sockaddr*>(&address), &length);
        for (const TcpSocketState& socket : sockets) {
            waiting += socket.state == 1 && socket.localPort == proxyPort &&
                       socket.remotePort == ntohs(address.sin_port) && socket.receiveQueue == count;
        }
    }
    return waiting == clients.size();
}

} // namespace

// A loop held up past a connection's first-head deadline, or past the moment
// after which it counts as one that has sent nothing, while the connection's
// whole head came: the connection is judged by what it has sent, and its
// request is answered. Each head is read before the connection is judged: not
// closed as one without a head in time, nor pushed out (unread) as a silent
// one by a newcomer to a full proxy, which waits for room instead. The loop
// is a worker's of the test's own, on a listener of its own, that a task of
// the test's holds.
TEST(ProxyPipelineTest, AHeadThatCameWhileTheLoopWasHeldIsReadBeforeTheConnectionIsJudged) {
    // More than the silent connections that a full proxy reads before it
    // sheds one unread.
    constexpr std::size_t clients = 12;
    // The deadline, or the grace, that the loop is held past: far longer
    // than the clients take to connect, which must be over before it.
    constexpr auto moment = 2s;
    KestroNetworkProxyController::Limits firstHeadDeadline;
    firstHeadDeadline.firstByteDeadline = moment;
    firstHeadDeadline.headDeadline = 120s;
    firstHeadDeadline.firstByteGrace = 120s; // whose end would read the heads first
    KestroNetworkProxyController::Limits firstByteGrace;
    firstByteGrace.firstByteGrace = moment;
    firstByteGrace.firstByteDeadline = 120s;
    firstByteGrace.headDeadline = 120s;
    firstByteGrace.maximumConnections = clients;
    struct Case {
        const char* name;
        KestroNetworkProxyController::Limits limits;
        bool newcomer;
    };
    for (const Case& c :
         {Case{"the first head's deadline", firstHeadDeadline, false},
          Case{"the first byte's grace, with a newcomer to a full proxy", firstByteGrace, true}}) {
        SCOPED_TRACE(c.name);
        KestroNetworkProxyController controller(c.limits);
        LoopbackOrigin origin;
        controller.registerOrigin(1, "tok", "http", "127.0.0.1", std::uint16_t(origin.port()));
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                                    "\r\nx-kestro-proxy-token: tok\r\n\r\n";
        auto listener = std::make_shared<ProxyListener>(1);
        ASSERT_EQ(listener->open(), 0);
        ProxyWorker worker(controller, 0);
        worker.listenOn(listener);

        std::vector<std::unique_ptr<TcpConnection>> held;
        for (std::size_t i = 0; i < clients; ++i) {
            held.push_back(std::make_unique<TcpConnection>("127.0.0.1", listener->port()));
        }
        ASSERT_TRUE(waitFor([&] { return controller.activeConnectionCount() == clients; }, 60s));
        LoopHold hold(worker.loop());
        ASSERT_TRUE(hold.isHeld());
        ASSERT_EQ(controller.activeConnectionCount(), clients) << "a connection ended before the hold";
        ASSERT_EQ(controller.silentConnections(), 0u) << "the grace ended before the hold";
        // A newcomer first: the loop, once free, comes to the listener
        // before it comes to the heads.
        std::unique_ptr<TcpConnection> newcomer;
        if (c.newcomer) {
            newcomer = std::make_unique<TcpConnection>("127.0.0.1", listener->port());
            pollfd waitsForAccept{listener->fd(), POLLIN, 0};
            ASSERT_EQ(poll(&waitsForAccept, 1, 60'000), 1);
        }
        for (auto& client : held) {
            client->send(request);
        }
        ASSERT_TRUE(waitFor([&] { return bytesWaitAtProxy(listener->port(), held, request.size()); }, 60s));
        std::this_thread::sleep_until(hold.since() + moment + 100ms);
        hold.release();

        for (std::size_t i = 0; i < held.size(); ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            EXPECT_EQ(held[i]->readResponse(), ok);
            held[i]->shutdownSending();
            held[i]->readUntilClosed();
        }
        if (newcomer) {
            // The controller tells its own workers when there is room again;
            // this worker is the test's.
            ASSERT_TRUE(waitFor([&] { return controller.activeConnectionCount() < clients; }, 60s));
            worker.resumeAccepting();
            newcomer->send(request);
            EXPECT_EQ(newcomer->readResponse(), ok) << "the newcomer has a place that came free";
        }
    }
}

// An origin that sends its whole answer and closes: every client gets all of
// it and then the end, wherever the origin's end falls among the proxy's
// reads. Clients that read only once their pipes are full make the end come
// at any place in a round: read in the last of a turn's rounds, it once left
// the connection waiting for good, its client with every byte but no end.
TEST(ProxyPipelineTest, EveryClientGetsTheOriginsEndAfterItsWholeAnswer) {
    KestroNetworkProxyController controller;
    const std::uint16_t proxyPort = startAndWait(controller);
    const std::string body(2 * 1024 * 1024, 'b');
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    LoopbackOrigin origin([&](TcpConnection& connection) {
        connection.readHead();
        connection.send(answer);
    });
    controller.registerOrigin(1, "tok", "http", "127.0.0.1", std::uint16_t(origin.port()));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                                "\r\nx-kestro-proxy-token: tok\r\n\r\n";
    constexpr int clients = 50;
    std::vector<std::unique_ptr<TcpConnection>> connections;
    for (int i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<TcpConnection>("127.0.0.1", proxyPort));
        connections.back()->send(request);
        connections.back()->shutdownSending();
    }
    std::this_thread::sleep_for(3s); // every pipe fills while its client does not read
    int whole = 0;
    int ended = 0;
    // Long past what a busy machine takes to pass on the bytes that wait.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& connection : connections) {
        std::string received;
        std::vector<char> chunk(65536);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd watch{connection->fd(), POLLIN, 0};
            if (poll(&watch, 1, int(std::max<std::int64_t>(left.count(), 0))) != 1) {
                break;
            }
            const ssize_t count = recv(connection->fd(), chunk.data(), chunk.size(), 0);
            if (count <= 0) {
                ended += count == 0;
                break;
            }
            received.append(chunk.data(), std::size_t(count));
        }
        whole += received == answer;
    }
    EXPECT_EQ(whole, clients);
    EXPECT_EQ(ended, clients) << "clients that got no end after the answer";
}

// The proxy's writes to a client are small relayed pieces that must not wait
// for the client's acknowledgement: each accepted connection has Nagle's delay off.
TEST(ProxyListenerTest, AcceptedConnectionsSendWithoutDelay) {
    ProxyListener listener(1);
    ASSERT_EQ(listener.open(), 0);
    TcpConnection client("127.0.0.1", listener.port());
    int failure = 0;
    int accepted = -1;
    while (accepted < 0 && failure == 0) {
        accepted = listener.acceptOne(failure); // the connection may not be queued yet
    }
    ASSERT_GE(accepted, 0) << failure;
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    close(accepted);
}
