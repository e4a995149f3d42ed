// The network proxy service on a private bus, activated by name, with real
// HTTP clients (curl and plain sockets) and origins on loopback.

#include "platform/dispatch/Task.h"
#include "platform/ipc/RemoteService.h"
#include "platform/ipc/SessionBus.h"
#include "shared/KestroNetworkProxyProtocol.h"
#include "tests/services/ProxyTestPeers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/RefusingLoopbackPort.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

using namespace wendar;
using namespace wendar::test;
namespace Protocol = wendar::KestroNetworkProxyProtocol;

namespace {

// Builds the whole answer the proxy is expected to send when it refuses: status line, Connection:
// close, plain-text type, and a Content-Length computed from the body, so expected and actual
// bytes match exactly. For example, the body "Origin not allowed." gives Content-Length: 19.
std::string refusal(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// How long a test waits for what takes well under a second: ample on a loaded
// machine, and short enough that one that waits in vain fails with its own
// message inside the program's time limit.
constexpr std::chrono::seconds patience{20};

// The one refusal every token failure is expected to produce, whether the token is wrong, empty,
// missing or registered for another port.
const std::string forbidden = refusal("403 Forbidden", "Origin not allowed.");
// The answer the test origins give by default, as the curl and readResponse checks show; its
// two-byte body must stay in step with Content-Length: 2.
const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Builds a gdbus command line that calls method on the proxy's object over the session bus, so a
// separate process acts as another caller; any extra arguments follow the method name in gdbus
// text form.
std::vector<std::string> gdbusCall(const std::string& method, std::vector<std::string> arguments = {}) {
    std::vector<std::string> command{"gdbus",         "call",
                                     "--session",     "--dest",
                                     Protocol::serviceName, "--object-path",
                                     Protocol::service.objectPath(), "--method",
                                     Protocol::interface.interfaceName() + "." + method};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}


// Writes total bytes to a blocking socket, non-blocking underneath: the first
// time the socket takes nothing for a whole second, stalled() reports how much
// had gone by then.
class StallingWriter {
public:
    explicit StallingWriter(std::size_t total) : total_(total) {}
    void write(int fd) {
        // Switches the socket to non-blocking, so a send that cannot progress returns EAGAIN
        // instead of blocking; that is what lets the loop notice a stall at all.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string chunk(65536, 'x');
        bool reported = false;
        // Each pass sends at most one 64 KiB chunk, cut down to what remains of total_; a partial
        // send just advances written.
        for (std::size_t written = 0; written < total_;) {
            ssize_t sent = ::send(fd, chunk.data(), std::min(chunk.size(), total_ - written), MSG_NOSIGNAL);
            if (sent > 0) {
                written += std::size_t(sent);
                continue;
            }
            // Any error other than EAGAIN, such as the peer shutting the socket down, ends the
            // writing early.
            if (errno != EAGAIN) {
                break;
            }
            pollfd watch{fd, POLLOUT, 0};
            // A one-second poll timeout with nothing writable counts as the stall. Only the first
            // one is reported, because a promise's value can be set once. Later timeouts just keep
            // the loop waiting until the reader drains the socket.
            if (poll(&watch, 1, 1000) == 0 && !reported) {
                reported = true;
                stalled_.set_value(written);
            }
        }
        // When no one-second stall happened, stalled() yields total_, so a test that expects a
        // stall below total / 2 fails instead of hanging.
        if (!reported) {
            stalled_.set_value(total_);
        }
    }
    // Blocks until write() has reported, so write() must run on another thread. It can be called
    // only once, since std::future::get releases the shared state.
    std::size_t stalled() { return stalledFuture_.get(); }

private:
    std::size_t total_;
    std::promise<std::size_t> stalled_;
    // Declared after stalled_ because members are initialised in declaration order; placed above
    // it, get_future would run on an unconstructed promise.
    std::future<std::size_t> stalledFuture_ = stalled_.get_future();
};

class KestroNetworkProxyTest : public ::testing::Test {
protected:
    // Asks the service to start and returns the listening port, taken from the first value of the
    // reply; blockOn waits for the asynchronous call to finish.
    std::uint16_t start() { return std::uint16_t(blockOn(proxy.call(Protocol::start, {}))[0].asInt64()); }
    // Registers id, token, scheme "http", host and port; the id goes as an int64 and the port is
    // narrowed to uint16.
    void registerOrigin(std::uint32_t id, const std::string& token, const std::string& host, int port) {
        blockOn(proxy.call(Protocol::registerOrigin,
                           {std::int64_t(id), token, std::string("http"), host, std::uint16_t(port)}));
    }
    // Removes the registration with that id; the tests also call it for an id never registered and
    // expect it to pass quietly.
    void unregisterOrigin(std::uint32_t id) { blockOn(proxy.call(Protocol::unregisterOrigin, {std::int64_t(id)})); }
    void shutdown() { blockOn(proxy.call(Protocol::shutdown, {})); }

    // The first request of a connection, with the token, to origin port.
    static std::string request(int originPort, const std::string& path = "/",
                               const std::string& token = "secret") {
        // The absolute-form target carries host and port, so no Host header is needed; the origin
        // is expected never to see the token header.
        return "GET http://127.0.0.1:" + std::to_string(originPort) + path + " HTTP/1.1\r\n" +
               "x-kestro-proxy-token: " + token + "\r\n\r\n";
    }


    // Declared before proxy, so the private bus exists before the remote service handle is built
    // and is torn down after it.
    PrivateSessionBus bus;
    ipc::RemoteService proxy{Protocol::serviceName, Protocol::interface};
};

} // namespace

TEST_F(KestroNetworkProxyTest, RegisteredTokenReachesItsOriginWithTheHeadRewritten) {
    // Pinging first checks that the service answers before the origin and listener are set up.
    blockOn(proxy.call(Protocol::ping, {}));
    LoopbackOrigin origin;
    std::uint16_t port = start();
    ASSERT_NE(port, 0);
    registerOrigin(1, "secret", "127.0.0.1", origin.port());

    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a/b/?x=1";
    ChildProcess::Result curl = ChildProcess::run({"curl", "-s", "-S", "-x", "http://127.0.0.1:" + std::to_string(port),
                                                   "-H", "X-Kestro-Proxy-Token: secret", target});
    EXPECT_EQ(curl.exitStatus, 0) << curl.standardError;
    EXPECT_EQ(curl.standardOutput, "ok");
    ASSERT_EQ(origin.heads().size(), 1u);
    const std::string head = origin.heads()[0];
    // Using rfind at position 0 checks only that the head starts with the rewritten request line
    // and then Host. The request line keeps just the path and query, without scheme or authority.
    // Later header lines are not compared.
    EXPECT_EQ(head.rfind("GET /a/b/?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n", 0), 0u)
        << head;
    // Searches for "oken" so the check holds whatever case the header name is spelled in.
    EXPECT_EQ(head.find("oken"), std::string::npos) << "the token header is not forwarded";

    // Another caller on the bus gets the same proxy.
    ChildProcess::Result other = ChildProcess::run(gdbusCall("Start"));
    // gdbus prints the uint16 reply as a one-element tuple; getting the same port shows that a
    // second start returns the running listener rather than opening another.
    EXPECT_EQ(other.standardOutput, "(uint16 " + std::to_string(port) + ",)\n") << other.standardError;
}

TEST_F(KestroNetworkProxyTest, RefusalsArePlainTextAnswersThatClose) {
    LoopbackOrigin origin;
    std::uint16_t port = start();
    registerOrigin(1, "secret", "127.0.0.1", origin.port());
    const RefusingLoopbackPort refusing;
    // A loopback port that refuses connections, so its registration has a valid token but an
    // origin that cannot be reached, which is what the 502 case needs.
    const int closedPort = refusing.port();
    registerOrigin(2, "secret", "127.0.0.1", closedPort);
    const std::string o = std::to_string(origin.port());
    struct Case {
        const char* name;
        std::string head;
        std::string answer;
    } cases[] = {
        {"wrong token", request(origin.port(), "/", "wrong"), forbidden},
        {"empty token", request(origin.port(), "/", ""), forbidden},
        {"no token", "GET http://127.0.0.1:" + o + "/ HTTP/1.1\r\n\r\n", forbidden},
        {"token for another port", request(origin.port() == 1 ? 2 : 1), forbidden},
        {"https", "GET https://127.0.0.1:" + o + "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n",
         refusal("501 Not Implemented", "HTTPS proxying is not supported.")},
        {"malformed", "GET /\r\nHost: 127.0.0.1:" + o + "\r\n\r\n", refusal("400 Bad Request", "Malformed request.")},
        {"head longer than 64 KiB",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + o + "\r\nX-Filler: " + std::string(70000, 'f') + "\r\n\r\n",
         refusal("400 Bad Request", "Malformed request.")},
        {"origin that refuses the connection", request(closedPort),
         refusal("502 Bad Gateway", "Connection refused")},
    };
    // Each case gets a fresh connection because every refusal closes it; readUntilClosed returns
    // only once the proxy has closed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpConnection client("127.0.0.1", port);
        client.send(c.head);
        EXPECT_EQ(client.readUntilClosed(), c.answer);
    }
    // None of the refused requests may reach the origin, not even the malformed and oversized ones
    // whose Host names its port.
    EXPECT_TRUE(origin.heads().empty());

    // A head just under the limit passes.
    TcpConnection client("127.0.0.1", port);
    // About 60000 filler bytes keep this head under the 64 KiB limit that the 70000-byte case
    // exceeds.
    client.send("GET http://127.0.0.1:" + o + "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\nX-Filler: " +
                std::string(60000, 'f') + "\r\n\r\n");
    EXPECT_EQ(client.readResponse(), ok);
}

TEST_F(KestroNetworkProxyTest, LaterRequestsOnTheConnectionAreCheckedAndLoseTheirToken) {
    LoopbackOrigin origin;
    std::uint16_t port = start();
    registerOrigin(1, "secret", "127.0.0.1", origin.port());

    // The head arrives in two pieces that split its end; the second request
    // follows in the same piece as the end of the first.
    const std::string o = std::to_string(origin.port());
    const std::string first = request(origin.port(), "/first");
    const std::string second = "GET /second HTTP/1.1\r\nHost: 127.0.0.1:" + o + "\r\nx-kestro-proxy-token: secret\r\n\r\n";
    const std::string third = "GET /third HTTP/1.1\r\nHost: 127.0.0.1:" + o + "\r\nx-kestro-proxy-token: nope\r\n\r\n";
    TcpConnection client("127.0.0.1", port);
    // The first send stops one byte short, leaving the head's final newline for the next piece, so
    // the proxy must keep a partial head and find its end across reads.
    client.send(first.substr(0, first.size() - 1));
    // The second request rides in the same piece, so the proxy must split right after the first
    // head's end instead of treating the rest as its body.
    client.send(first.substr(first.size() - 1) + second);
    EXPECT_EQ(client.readResponse(), ok);
    EXPECT_EQ(client.readResponse(), ok);
    // A bad token on a later request of the same connection is still refused, so every request is
    // checked, not just the first.
    client.send(third);
    EXPECT_EQ(client.readUntilClosed(), forbidden);
    std::vector<std::string> heads = origin.heads();
    ASSERT_EQ(heads.size(), 2u);
    // Neither forwarded head carries the token. The first is also rewritten from absolute form to
    // a path plus Host, while the second passes with its Host as given.
    EXPECT_EQ(heads[0], "GET /first HTTP/1.1\r\nHost: 127.0.0.1:" + o + "\r\n\r\n");
    EXPECT_EQ(heads[1], "GET /second HTTP/1.1\r\nHost: 127.0.0.1:" + o + "\r\n\r\n");
}

TEST_F(KestroNetworkProxyTest, IPv6HostLiteralReachesItsOrigin) {
    LoopbackOrigin origin(nullptr, true);
    std::uint16_t port = start();
    registerOrigin(1, "secret", "::1", origin.port());
    TcpConnection client("127.0.0.1", port);
    // The Host is a bracketed IPv6 literal, so the port must be taken after the closing bracket,
    // not after the first colon, for it to match the registration for ::1.
    client.send("GET /six HTTP/1.1\r\nHost: [::1]:" + std::to_string(origin.port()) +
                "\r\nx-kestro-proxy-token: secret\r\n\r\n");
    EXPECT_EQ(client.readResponse(), ok);
    ASSERT_EQ(origin.heads().size(), 1u);
    EXPECT_EQ(origin.heads()[0], "GET /six HTTP/1.1\r\nHost: [::1]:" + std::to_string(origin.port()) + "\r\n\r\n");
}

TEST_F(KestroNetworkProxyTest, UnregisterAndShutdown) {
    LoopbackOrigin origin;
    std::uint16_t port = start();
    registerOrigin(1, "secret", "127.0.0.1", origin.port());
    unregisterOrigin(1);
    // An id that was never registered; unregistering it must pass without an error.
    unregisterOrigin(42); // never registered
    {
        TcpConnection client("127.0.0.1", port);
        client.send(request(origin.port()));
        EXPECT_EQ(client.readUntilClosed(), forbidden);
    }

    registerOrigin(1, "secret", "127.0.0.1", origin.port());
    TcpConnection open("127.0.0.1", port);
    open.send(request(origin.port()));
    EXPECT_EQ(open.readResponse(), ok);
    shutdown();
    // An empty read shows the proxied connection was closed, with no further bytes, once the
    // service shut down.
    EXPECT_EQ(open.readUntilClosed(), "") << "a shutdown ends the proxied connections";
    // The listener is gone, so connecting to the old port fails, which TcpConnection reports by
    // throwing std::runtime_error.
    EXPECT_THROW(TcpConnection("127.0.0.1", port), std::runtime_error);
    // A second shutdown with nothing running must also succeed.
    shutdown(); // again, with nothing running

    // Registrations outlive a shutdown.
    std::uint16_t again = start();
    ASSERT_NE(again, 0);
    TcpConnection client("127.0.0.1", again);
    client.send(request(origin.port()));
    EXPECT_EQ(client.readResponse(), ok);
}

TEST_F(KestroNetworkProxyTest, HalfClosedClientStillGetsTheAnswer) {
    // The origin answers only once it has seen the client's end of sending.
    LoopbackOrigin origin([](TcpConnection& connection) {
        connection.readHead();
        connection.readUntilClosed();
        connection.send(ok);
    });
    std::uint16_t port = start();
    registerOrigin(1, "secret", "127.0.0.1", origin.port());
    TcpConnection client("127.0.0.1", port);
    client.send(request(origin.port()));
    // Closes only the client's sending side; the read below needs the proxy to keep the way back
    // open after it.
    client.shutdownSending();
    EXPECT_EQ(client.readUntilClosed(), ok);
}

TEST_F(KestroNetworkProxyTest, OriginFailingMidResponseEndsTheConnectionWithoutA502) {
    // The header promises 100000 bytes but only 1000 follow, so the response is cut off partway.
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a');
    std::promise<void> clientHasIt;
    std::shared_future<void> received = clientHasIt.get_future().share();
    LoopbackOrigin origin([&](TcpConnection& connection) {
        connection.readHead();
        connection.send(partial);
        // Waits until the client has read the partial bytes, so the reset cannot discard data
        // still in flight.
        received.wait();
        // The reset aborts the origin's connection, standing for an origin that fails while its
        // response is under way.
        connection.reset();
    });
    std::uint16_t port = start();
    registerOrigin(1, "secret", "127.0.0.1", origin.port());
    TcpConnection client("127.0.0.1", port);
    client.send(request(origin.port()));
    EXPECT_EQ(client.readExactly(partial.size()), partial);
    clientHasIt.set_value();
    // After the origin's reset the client just sees the close, with no 502 appended to a response
    // already begun.
    EXPECT_EQ(client.readUntilClosed(), "");
}

// The kernel's socket buffers on loopback may hold tens of MiB in each
// direction; what the proxy itself holds shows in its memory. Once the slow
// side reads again, bytes beyond what was held flow again.
TEST_F(KestroNetworkProxyTest, SlowSideHoldsTheOtherBack) {
    // 256 MiB to send, and 8 MiB to read beyond the stall point once the slow side reads again.
    constexpr std::size_t total = 256u << 20;
    constexpr std::size_t more = 8u << 20;
    std::uint16_t port = start();
    // The service's process id as the bus reports it, used to read its resident memory.
    const int proxyPid = bus.processOf(Protocol::serviceName);

    {
        SCOPED_TRACE("a client that does not read");
        StallingWriter writer(total);
        LoopbackOrigin origin([&](TcpConnection& connection) {
            connection.readHead();
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
            // The origin's handler writes the body through StallingWriter while the client reads
            // nothing, so the writer stalls once the kernel buffers and what the proxy holds are
            // full.
            writer.write(connection.fd());
        });
        registerOrigin(1, "secret", "127.0.0.1", origin.port());
        TcpConnection client("127.0.0.1", port);
        client.send(request(origin.port()));
        std::size_t stalled = writer.stalled();
        // A stall before half the total, with under 64 MiB resident, shows the proxy stopped
        // reading from the origin instead of buffering the rest.
        EXPECT_LT(stalled, total / 2);
        EXPECT_LT(residentKilobytes(proxyPid), 64 * 1024);
        // Reads the head and then stalled + more body bytes, more than had gone out at the stall,
        // so flow must resume once the client reads.
        client.readHead();
        EXPECT_EQ(client.readExactly(stalled + more).size(), stalled + more);
    }
    {
        SCOPED_TRACE("an origin that does not read");
        StallingWriter writer(total);
        // The origin holds off reading until readNow gives it a count, so the upload stalls first.
        // The count is only known after the stall.
        std::promise<std::size_t> readNow;
        std::shared_future<std::size_t> toRead = readNow.get_future().share();
        std::promise<std::size_t> originRead;
        LoopbackOrigin origin([&](TcpConnection& connection) {
            try {
                connection.readHead();
                // A failure in the handler is passed on through originRead, so the test thread
                // reports it rather than waiting for a value that never comes.
                originRead.set_value(connection.readExactly(toRead.get()).size());
            } catch (...) {
                originRead.set_exception(std::current_exception()); // the test says why below
            }
        });
        registerOrigin(2, "upload", "127.0.0.1", origin.port());
        TcpConnection client("127.0.0.1", port);
        client.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                    "/ HTTP/1.1\r\nx-kestro-proxy-token: upload\r\nContent-Length: " + std::to_string(total) +
                    "\r\n\r\n");
        // The upload runs on its own thread because write() blocks while this thread waits on
        // stalled().
        std::thread uploader([&] { writer.write(client.fd()); });
        std::size_t stalled = writer.stalled();
        EXPECT_LT(stalled, total / 2);
        EXPECT_LT(residentKilobytes(proxyPid), 64 * 1024);
        readNow.set_value(stalled + more);
        auto read = originRead.get_future();
        // A bounded wait, so a proxy that never lets the upload flow again fails here instead of
        // hanging in get().
        const bool ended = read.wait_for(patience) == std::future_status::ready;
        ::shutdown(client.fd(), SHUT_RDWR); // the uploader stops
        // Joined only after the socket shutdown, which makes the writer's sends fail and its loop
        // end.
        uploader.join();
        ASSERT_TRUE(ended) << "the origin never read the upload";
        try {
            // get rethrows whatever the handler stored, hence the try.
            EXPECT_EQ(read.get(), stalled + more);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the origin's read failed: " << error.what();
        }
    }
}

// Clients that each hold a head that never ends cost the proxy memory while
// they stay; once they have gone, that memory goes back to the system.
TEST_F(KestroNetworkProxyTest, MemoryHeldByUnfinishedHeadsIsReturned) {
    if (addressSanitized) {
        GTEST_SKIP() << "memory figures are meaningless under AddressSanitizer";
    }
    std::uint16_t port = start();
    const int proxyPid = bus.processOf(Protocol::serviceName);
    {
        // One refused request first, so memory the proxy sets up for its first connection counts
        // in before and not in the growth measured later.
        TcpConnection warm("127.0.0.1", port);
        warm.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
        warm.readUntilClosed();
    }
    const long before = residentKilobytes(proxyPid);
    // A head of about 60 KB with no blank line to end it, under the 64 KiB limit, so the proxy
    // keeps holding it instead of refusing.
    const std::string endless = "GET / HTTP/1.1\r\nX-Filler: " + std::string(60000, 'f');
    {
        std::vector<std::unique_ptr<TcpConnection>> holders;
        // 1500 such heads come to about 86 MiB. Growth beyond 40 MiB is therefore expected once
        // they have arrived. waitFor polls because the proxy reads them over time.
        for (int i = 0; i < 1500; ++i) {
            holders.push_back(std::make_unique<TcpConnection>("127.0.0.1", port));
            holders.back()->send(endless);
        }
        EXPECT_TRUE(waitFor([&] { return residentKilobytes(proxyPid) - before > 40 * 1024; }, patience))
            << "the heads are held: " << residentKilobytes(proxyPid) << " KiB resident, " << before
            << " KiB before";
    }
    // Leaving the block destroys the holders and closes their connections; resident memory must
    // then fall back to within 16 MiB of the figure before.
    EXPECT_TRUE(waitFor([&] { return residentKilobytes(proxyPid) - before < 16 * 1024; }, patience))
        << residentKilobytes(proxyPid) << " KiB resident, " << before << " KiB before";
}

// A bus that every user may connect to, so that only the service's own check
// keeps another user out.
TEST(KestroNetworkProxyAccessTest, CallersOfAnotherUserAreRefused) {
    // everyUser lets any local user connect to this bus, so the refusal below can only come from
    // the service itself.
    PrivateSessionBus bus(PrivateSessionBus::defaultServiceDirectory(), PrivateSessionBus::Callers::everyUser);
    // Runs the same gdbus call as the user nobody.
    std::vector<std::string> asNobody{"runuser", "-u", "nobody", "--"};
    std::vector<std::string> call = gdbusCall("Start");
    asNobody.insert(asNobody.end(), call.begin(), call.end());
    ChildProcess::Options options;
    options.standardError = ChildProcess::Stream::pipe;
    ChildProcess::Result other = ChildProcess::run(asNobody, options);
    EXPECT_NE(other.exitStatus, 0);
    // Looks in standard error for the encoded message of the accessDenied failure, as gdbus prints
    // it for the refused call.
    EXPECT_NE(other.standardError.find(ipc::IpcError::failure(ipc::IpcError::Failure::accessDenied).encodedMessage()),
              std::string::npos)
        << other.standardError;

    // The same call from the test's own user succeeds, so the refusal above is down to the
    // caller's user.
    ChildProcess::Result own = ChildProcess::run(gdbusCall("Start"));
    EXPECT_EQ(own.exitStatus, 0);
    EXPECT_EQ(own.standardOutput.rfind("(uint16 ", 0), 0u) << own.standardOutput;
}

namespace {

// Asks the bus daemon whether any connection owns the service's name; gdbus prints the boolean
// reply as "(true,)" and a newline.
bool proxyIsOnTheBus() {
    std::string output = ChildProcess::checkedOutput(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", Protocol::serviceName});
    return output == "(true,)\n";
}

// A caller of the service on a bus connection of its own, which it closes,
// leaving the bus, when it goes.
class OwnBusCaller {
public:
    explicit OwnBusCaller(const std::string& address)
        : connection_(ipc::SessionBus::connectionTo(address.c_str())) {}
    // Closing synchronously means this caller has left the bus by the time its scope ends, which
    // the idle test relies on.
    ~OwnBusCaller() { g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr); }
    OwnBusCaller(const OwnBusCaller&) = delete;
    OwnBusCaller& operator=(const OwnBusCaller&) = delete;

    // The answer; fails the test (and gives none) when the call fails.
    ipc::GlibPtr<GVariant> call(const ipc::MethodDeclaration& method, GVariant* arguments) {
        GError* error = nullptr;
        ipc::GlibPtr<GVariant> answer(g_dbus_connection_call_sync(
            connection_.get(), Protocol::serviceName, Protocol::service.objectPath().c_str(),
            Protocol::interface.interfaceName().c_str(), method.name().c_str(), arguments, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
        if (!answer) {
            ADD_FAILURE() << method.name() << ": " << error->message;
            g_error_free(error);
        }
        return answer;
    }

private:
    ipc::GlibPtr<GDBusConnection> connection_;
};

} // namespace

// Once its last caller has left the bus, the service ends after its idle
// time; a proxied connection that is still open keeps it until it ends.
TEST(KestroNetworkProxyIdleTest, EndsOnceNoCallerIsLeftAndNoConnectionIsOpen) {
    // An idle time of 300 ms, so the 1500 ms wait below spans five of them.
    ScopedEnvironmentVariable idle("KESTRONETWORKPROXY_IDLE_MS", "300");
    PrivateSessionBus bus;
    LoopbackOrigin origin;
    const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                "/ HTTP/1.1\r\nx-kestro-proxy-token: secret\r\n\r\n";
    // Kept outside the block, so the proxied connection stays open after the caller has left the
    // bus.
    std::unique_ptr<TcpConnection> client;
    {
        OwnBusCaller caller(bus.address());
        ipc::GlibPtr<GVariant> started = caller.call(Protocol::start, nullptr);
        ASSERT_TRUE(started);
        guint16 port = 0;
        g_variant_get(started.get(), "(q)", &port);
        // The floating GVariant is consumed by the call; its types u, s, s, s and q carry id,
        // token, scheme, host and port.
        caller.call(Protocol::registerOrigin,
                    g_variant_new("(usssq)", 1u, "secret", "http", "127.0.0.1", guint16(origin.port())));
        client = std::make_unique<TcpConnection>("127.0.0.1", port);
        client->send(request);
        EXPECT_EQ(client->readResponse(), ok);
    }
    idleFor(std::chrono::milliseconds(1500)); // five idle times with the connection open and no caller
    EXPECT_TRUE(proxyIsOnTheBus()) << "the service ended under an open connection";
    // Sending again on the same connection shows it still reaches its origin, not only that the
    // name is still owned.
    client->send(request);
    EXPECT_EQ(client->readResponse(), ok) << "the connection still reaches its origin";
    // Closing the last connection, with no caller left, must let the service end on its own within
    // the patience.
    client.reset();
    EXPECT_TRUE(waitFor([] { return !proxyIsOnTheBus(); }, patience))
        << "the service stays without callers or connections\n"
        << bus.log();
}
