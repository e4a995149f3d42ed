// The proxy's controller in this process: its registry of origins, and the
// start, shutdown and failure of its listener, with real sockets.

#include "services/networkproxy/KestroNetworkProxyController.h"
#include "tests/services/ProxyTestPeers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

using namespace wendar;
using namespace wendar::test;

namespace {

struct StartAnswer {
    std::uint16_t port = 0;
    std::optional<ipc::IpcError> error;
};

StartAnswer startAndWait(KestroNetworkProxyController& controller) {
    auto promise = std::make_shared<std::promise<StartAnswer>>();
    controller.start([promise](std::uint16_t port, std::optional<ipc::IpcError> error) {
        promise->set_value({port, error});
    });
    return promise->get_future().get();
}

// Two round trips through the loop: whatever was ready on its sockets before
// has been handled afterwards.
void letLoopCatchUp(KestroNetworkProxyController& controller) {
    for (int round = 0; round < 2; ++round) {
        std::promise<void> done;
        controller.loop().post([&done] { done.set_value(); });
        done.get_future().get();
    }
}

// The listening socket of this process on port, or -1.
int listeningSocketOn(std::uint16_t port) {
    int found = -1;
    DIR* folder = opendir("/proc/self/fd");
    while (dirent* entry = readdir(folder)) {
        int fd = atoi(entry->d_name);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
            listening) {
            found = fd;
        }
    }
    closedir(folder);
    return found;
}

// The number a new descriptor would get.
int lowestFreeDescriptor() {
    int fd = dup(0);
    close(fd);
    return fd;
}

// Whether the proxy on port answers a request: without a token it refuses.
bool proxyAnswers(std::uint16_t port) {
    try {
        TcpConnection client("127.0.0.1", port);
        client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
        return client.readResponse().rfind("HTTP/1.1 403 Forbidden\r\n", 0) == 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace

TEST(KestroNetworkProxyControllerTest, RegistryFollowsTheRemainingRegistrations) {
    KestroNetworkProxyController controller;
    auto allowed = [&](const std::string& token, const std::string& host, std::uint16_t port) {
        return controller.isOriginAllowed(token, "http", host, port);
    };
    controller.registerOrigin(1, "Tok", "HTTP", "Dev.Box", 8080);
    EXPECT_TRUE(allowed("Tok", "dev.box", 8080));
    EXPECT_TRUE(controller.isOriginAllowed("Tok", "Http", "DEV.BOX", 8080));
    EXPECT_FALSE(allowed("tok", "dev.box", 8080)) << "tokens are compared exactly";
    EXPECT_FALSE(allowed("Tok", "dev.box", 8081));
    EXPECT_FALSE(controller.isOriginAllowed("Tok", "https", "dev.box", 8080));

    // Two ids register one origin under one token: it stays admitted until
    // neither registers it any more.
    controller.registerOrigin(2, "Tok", "http", "dev.box", 8080);
    controller.unregisterOrigin(1);
    EXPECT_TRUE(allowed("Tok", "dev.box", 8080));
    controller.unregisterOrigin(2);
    EXPECT_FALSE(allowed("Tok", "dev.box", 8080));

    // A new registration under an id replaces its old one, but not another
    // id's registration of the same origin.
    controller.registerOrigin(3, "A", "http", "h", 1);
    controller.registerOrigin(4, "A", "http", "h", 1);
    controller.registerOrigin(3, "B", "http", "h", 2);
    EXPECT_TRUE(allowed("A", "h", 1));
    EXPECT_TRUE(allowed("B", "h", 2));
    controller.registerOrigin(4, "B", "http", "h", 2);
    EXPECT_FALSE(allowed("A", "h", 1));
    controller.registerOrigin(4, "B", "http", "h", 2);
    EXPECT_TRUE(allowed("B", "h", 2)) << "registering the same again keeps it";
    controller.unregisterOrigin(99);
    EXPECT_TRUE(allowed("B", "h", 2));

    // An empty token never admits anything, even when registered.
    controller.registerOrigin(5, "", "http", "h", 3);
    EXPECT_FALSE(allowed("", "h", 3));

    // IPv6 literals match with or without brackets.
    controller.registerOrigin(6, "six", "http", "[::1]", 8080);
    EXPECT_TRUE(allowed("six", "::1", 8080));
    controller.registerOrigin(7, "seven", "http", "FE80::1", 80);
    EXPECT_TRUE(allowed("seven", "[fe80::1]", 80));
}

TEST(KestroNetworkProxyControllerTest, StartsShareOneListenerOnLoopbackOnly) {
    KestroNetworkProxyController controller;
    std::vector<std::future<StartAnswer>> answers;
    std::vector<int> order;
    std::mutex orderMutex;
    for (int i = 0; i < 3; ++i) {
        auto promise = std::make_shared<std::promise<StartAnswer>>();
        answers.push_back(promise->get_future());
        controller.start([promise, i, &order, &orderMutex](std::uint16_t port, std::optional<ipc::IpcError> error) {
            std::lock_guard lock(orderMutex);
            order.push_back(i);
            promise->set_value({port, error});
        });
    }
    std::vector<std::uint16_t> ports;
    for (auto& answer : answers) {
        ports.push_back(answer.get().port);
    }
    std::uint16_t port = ports[0];
    ASSERT_NE(port, 0);
    EXPECT_EQ(ports, std::vector<std::uint16_t>(3, port));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(startAndWait(controller).port, port);

    int fd = listeningSocketOn(port);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);

    // Nothing answers on the port at the machine's other addresses.
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(getifaddrs(&interfaces), 0);
    for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) == 0) {
            continue;
        }
        SCOPED_TRACE(text);
        EXPECT_THROW(TcpConnection(text, port), std::runtime_error);
    }
    freeifaddrs(interfaces);
}

TEST(KestroNetworkProxyControllerTest, ShutdownWhileStartingAnswersTheWaitingStarts) {
    KestroNetworkProxyController controller;
    // The loop is held up, so the listener cannot come up before the shutdown.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    controller.loop().post([released] { released.wait(); });

    std::vector<std::future<StartAnswer>> answers;
    for (int i = 0; i < 2; ++i) {
        auto promise = std::make_shared<std::promise<StartAnswer>>();
        answers.push_back(promise->get_future());
        controller.start([promise](std::uint16_t port, std::optional<ipc::IpcError> error) {
            promise->set_value({port, error});
        });
    }
    std::promise<void> shutDown;
    controller.shutdown([&shutDown] { shutDown.set_value(); });
    for (auto& future : answers) {
        StartAnswer answer = future.get();
        EXPECT_EQ(answer.port, 0);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), "KestroNetworkProxy");
        EXPECT_EQ(answer.error->code(), 2);
        EXPECT_EQ(answer.error->description().rfind("Listener failed: ", 0), 0u) << answer.error->description();
    }
    release.set_value();
    shutDown.get_future().get();

    // Not stuck in starting: the next start makes a listener that works.
    StartAnswer next = startAndWait(controller);
    ASSERT_NE(next.port, 0);
    EXPECT_TRUE(proxyAnswers(next.port));
}

TEST(KestroNetworkProxyControllerTest, ListenerThatCannotBeCreatedFailsTheStartWithCodeOne) {
    KestroNetworkProxyController controller;
    rlimit original{};
    getrlimit(RLIMIT_NOFILE, &original);
    rlimit exhausted = original;
    exhausted.rlim_cur = rlim_t(lowestFreeDescriptor()); // no room for the listening socket
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    StartAnswer failed = startAndWait(controller);
    setrlimit(RLIMIT_NOFILE, &original);

    EXPECT_EQ(failed.port, 0);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(*failed.error, ipc::IpcError("KestroNetworkProxy", 1, "Failed to start listener: Too many open files"));

    StartAnswer next = startAndWait(controller);
    ASSERT_NE(next.port, 0);
    EXPECT_TRUE(proxyAnswers(next.port));
}

TEST(KestroNetworkProxyControllerTest, ListenerThatFailsIsReplacedByTheNextStart) {
    KestroNetworkProxyController controller;
    std::uint16_t first = startAndWait(controller).port;
    ASSERT_NE(first, 0);
    int fd = listeningSocketOn(first);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0); // the listener fails under the proxy
    letLoopCatchUp(controller);

    StartAnswer next = startAndWait(controller);
    ASSERT_NE(next.port, 0);
    EXPECT_TRUE(proxyAnswers(next.port)) << "a start after the failure must not answer the dead port";
}
