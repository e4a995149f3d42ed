// The proxy's name lookups: numeric hosts and names of the hosts file are
// answered at once, a slow lookup holds only its own thread, a name is looked
// up once for all who wait for it, and the lookups waiting are bounded, per
// token and in all.

#include "services/networkproxy/HostResolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TemporaryDirectory.h"

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>

using namespace wendar;

namespace {

// Only a failing test waits this long.
constexpr std::chrono::seconds patience(30);

// A lookup that holds every name that begins with "slow" until released, and
// answers every other name with 192.0.2.1 at once. It counts the lookups of
// each name.
class ControlledLookup {
public:
    HostResolver::Lookup lookup() {
        return [this](const std::string& host, std::uint16_t port) -> HostResolver::Result {
            {
                std::lock_guard lock(mutex_);
                ++lookups_[host];
            }
            if (host.rfind("slow", 0) == 0) {
                {
                    std::lock_guard lock(mutex_);
                    ++held_;
                }
                heldChanged_.notify_all();
                released_.wait();
            }
            return std::vector<HostResolver::Address>{*HostResolver::numericAddress("192.0.2.1", port)};
        };
    }
    // False when fewer lookups than count were held within the limit.
    bool waitUntilHeld(int count) {
        std::unique_lock lock(mutex_);
        return heldChanged_.wait_for(lock, patience, [&] { return held_ == count; });
    }
    int lookups(const std::string& host) {
        std::lock_guard lock(mutex_);
        return lookups_[host];
    }
    void release() {
        std::call_once(releaseOnce_, [this] { release_.set_value(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable heldChanged_;
    int held_ = 0;
    std::map<std::string, int> lookups_;
    std::promise<void> release_;
    std::once_flag releaseOnce_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// Lets every held lookup go when the test ends, however it ends: the
// resolver's threads must finish before it can go.
class ReleaseAtEnd {
public:
    explicit ReleaseAtEnd(ControlledLookup& lookup) : lookup_(lookup) {}
    ~ReleaseAtEnd() { lookup_.release(); }

private:
    ControlledLookup& lookup_;
};

// True when the answer came within the limit.
bool answered(std::future<HostResolver::Result>& answer) {
    return answer.wait_for(patience) == std::future_status::ready;
}

std::future<HostResolver::Result> resolve(HostResolver& resolver, const std::string& host,
                                          const std::string& token = "t", std::uint16_t port = 80) {
    auto promise = std::make_shared<std::promise<HostResolver::Result>>();
    resolver.resolve(host, port, token,
                     [promise](HostResolver::Result result) { promise->set_value(std::move(result)); });
    return promise->get_future();
}

bool isReadyNow(std::future<HostResolver::Result>& answer) {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::string text(const HostResolver::Address& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address.storage.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
        port = ntohs(v4->sin_port);
    } else {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
        port = ntohs(v6->sin6_port);
    }
    return std::string(buffer) + " " + std::to_string(port);
}

std::vector<std::string> texts(HostResolver::Result result) {
    std::vector<std::string> all;
    if (auto* error = std::get_if<std::string>(&result)) {
        all.push_back("error: " + *error);
    } else {
        for (const HostResolver::Address& address : std::get<0>(result)) {
            all.push_back(text(address));
        }
    }
    return all;
}

} // namespace

TEST(HostResolverTest, SlowLookupsHoldNeitherKnownHostsNorOtherNames) {
    test::TemporaryDirectory folder("HostResolverTest");
    {
        std::ofstream hosts(folder.file("hosts"));
        hosts << "# a comment\n127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n"
                 "127.0.0.7 Dev.Box # a name in capitals\n10.1.2.3 dev.box\nnot-an-address slow-alias\n"
                 "127.0.0.7 dev.box # an address the name has already\n";
    }
    ControlledLookup controlled;
    HostResolver resolver(controlled.lookup(), folder.file("hosts"));
    ReleaseAtEnd releaseAtEnd(controlled);
    std::vector<std::future<HostResolver::Result>> slow;
    slow.push_back(resolve(resolver, "slow-one"));
    ASSERT_TRUE(controlled.waitUntilHeld(1));

    {
        SCOPED_TRACE("another name while one lookup is slow");
        auto answer = resolve(resolver, "fast.test");
        ASSERT_TRUE(answered(answer)) << "the name waited behind the slow lookup";
        EXPECT_EQ(texts(answer.get()), std::vector<std::string>{"192.0.2.1 80"});
    }

    // Every thread held: numeric hosts and the names of the hosts file are
    // still answered, at once, in the file's order.
    for (std::size_t i = 1; i < HostResolver::maximumThreads; ++i) {
        slow.push_back(resolve(resolver, "slow-" + std::to_string(i)));
    }
    ASSERT_TRUE(controlled.waitUntilHeld(int(HostResolver::maximumThreads)));
    struct Known {
        const char* host;
        std::vector<std::string> addresses;
    } known[] = {
        {"127.0.0.1", {"127.0.0.1 8080"}},
        {"::1", {"::1 8080"}},
        {"localhost", {"127.0.0.1 8080", "::1 8080"}},
        {"dev.box", {"127.0.0.7 8080", "10.1.2.3 8080"}},
    };
    for (const Known& k : known) {
        SCOPED_TRACE(k.host);
        auto answer = resolve(resolver, k.host, "t", 8080);
        ASSERT_TRUE(isReadyNow(answer)) << "answered on the spot";
        EXPECT_EQ(texts(answer.get()), k.addresses);
    }
    auto unknown = resolve(resolver, "slow-alias");
    EXPECT_FALSE(isReadyNow(unknown)) << "a line without an address names nothing";

    // A name that many wait for is looked up once.
    std::vector<std::future<HostResolver::Result>> waiting;
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(resolve(resolver, "queued.test", "t" + std::to_string(i)));
    }

    // What one token can have waiting is bounded; another token still waits.
    for (std::size_t i = 0; i < HostResolver::maximumWaitingPerToken; ++i) {
        waiting.push_back(resolve(resolver, "many-" + std::to_string(i) + ".test", "greedy"));
    }
    {
        SCOPED_TRACE("one more for the same token");
        auto refused = resolve(resolver, "one-more.test", "greedy");
        ASSERT_TRUE(isReadyNow(refused));
        EXPECT_EQ(texts(refused.get()), std::vector<std::string>{"error: Too many name lookups are waiting."});
    }
    waiting.push_back(resolve(resolver, "one-more.test", "modest"));
    EXPECT_FALSE(isReadyNow(waiting.back())) << "another token's lookup waits its turn";

    // And the waiting lookups are bounded in all.
    for (std::size_t i = 0; waiting.size() + slow.size() + 1 < HostResolver::maximumWaiting; ++i) {
        waiting.push_back(resolve(resolver, "filler.test", "filler-" + std::to_string(i / 32)));
    }
    {
        SCOPED_TRACE("one more in all");
        auto refused = resolve(resolver, "last.test", "fresh");
        ASSERT_TRUE(isReadyNow(refused));
        EXPECT_EQ(texts(refused.get()), std::vector<std::string>{"error: Too many name lookups are waiting."});
    }

    controlled.release();
    for (auto* answers : {&waiting, &slow}) {
        for (auto& answer : *answers) {
            ASSERT_TRUE(answered(answer));
            EXPECT_TRUE(std::holds_alternative<std::vector<HostResolver::Address>>(answer.get()));
        }
    }
    ASSERT_TRUE(answered(unknown));
    EXPECT_EQ(controlled.lookups("queued.test"), 1);
    EXPECT_EQ(controlled.lookups("filler.test"), 1);
    EXPECT_EQ(controlled.lookups("localhost"), 0);
    EXPECT_EQ(controlled.lookups("dev.box"), 0);
}

namespace {

// Bytes this process has read from files and sockets so far.
std::uint64_t bytesReadByThisProcess() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("rchar:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

} // namespace

// Whatever lies where the hosts file should be, a lookup neither waits for it
// nor reads more than the bound: a FIFO without a writer names nothing (and
// holds no lookup, numeric or not), and of a huge file only the first MiB is
// read, a line cut off there naming nothing.
TEST(HostResolverTest, HostsFileIsReadOnlyAsARegularFileOfBoundedSize) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::map<std::string, std::vector<std::string>> answers;
    };
    const std::vector<std::string> loopback{"127.0.0.1 80", "::1 80"};
    const std::vector<std::string> lookedUp{"error: no lookups"};
    const Case cases[] = {
        {"a FIFO without a writer",
         [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         {{"192.0.2.9", {"192.0.2.9 80"}}, {"localhost", loopback}, {"near.test", lookedUp}}},
        {"a file of 64 MiB, its long line cut off at the bound",
         [](const std::string& path) {
             std::ofstream file(path);
             file << "127.0.0.7 near.test\n127.0.0.8 cut.test";
             file.seekp(64 * 1024 * 1024);
             file << "\n127.0.0.9 far.test\n";
         },
         {{"near.test", {"127.0.0.7 80"}},
          {"cut.test", lookedUp},
          {"far.test", lookedUp},
          {"localhost", loopback}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory folder("HostResolverTest");
        const std::string path = folder.file("hosts");
        c.make(path);
        HostResolver resolver(
            [](const std::string&, std::uint16_t) -> HostResolver::Result { return "no lookups"; }, path);
        const std::uint64_t readBefore = bytesReadByThisProcess();
        std::map<std::string, std::future<HostResolver::Result>> pending;
        for (const auto& [host, expected] : c.answers) {
            pending.emplace(host, resolve(resolver, host));
        }
        std::map<std::string, std::vector<std::string>> found;
        bool done = true;
        for (auto& [host, answer] : pending) {
            if (!answered(answer)) {
                done = false;
                break;
            }
            found[host] = texts(answer.get());
        }
        if (!done) {
            // Let a read that waits for a writer go, so that the test ends.
            close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
        }
        EXPECT_TRUE(done) << "a lookup waits for the hosts file";
        EXPECT_EQ(found, c.answers);
        EXPECT_LT(bytesReadByThisProcess() - readBefore, 2u * HostResolver::maximumHostsFileSize);
    }
}

// The hosts file is read on a thread of the resolver's own: a caller (an
// event loop of the proxy) never waits for it. A numeric host is answered at
// once while the file is read for the first time; a name asked for then waits
// for the read, without holding its caller, and is answered from the file, or
// looked up when the file does not give it.
TEST(HostResolverTest, TheHostsFilesFirstReadHoldsNoCaller) {
    test::TemporaryDirectory folder("HostResolverTest");
    const std::string path = folder.file("hosts");
    std::ofstream(path) << "127.0.0.7 near.test\n";
    ControlledLookup controlled;
    std::promise<void> readStarted;
    std::promise<void> readMayEnd;
    std::shared_future<void> mayEnd = readMayEnd.get_future().share();
    std::once_flag first;
    HostResolver resolver(controlled.lookup(), path, [&] {
        std::call_once(first, [&] {
            readStarted.set_value();
            mayEnd.wait_for(patience);
        });
    });
    ReleaseAtEnd releaseAtEnd(controlled);
    struct ReleaseReadAtEnd {
        std::promise<void>& promise;
        ~ReleaseReadAtEnd() {
            try {
                promise.set_value();
            } catch (const std::future_error&) {
                // released by the test already
            }
        }
    } releaseReadAtEnd{readMayEnd};

    auto starter = resolve(resolver, "near.test", "a");
    ASSERT_EQ(readStarted.get_future().wait_for(patience), std::future_status::ready);
    EXPECT_FALSE(isReadyNow(starter)) << "answered before the file was read";
    EXPECT_FALSE(resolver.knownAddresses("near.test", 80).has_value())
        << "a name of the file before it was read";
    {
        SCOPED_TRACE("a numeric host during the read");
        auto numeric = resolve(resolver, "192.0.2.9", "b");
        ASSERT_TRUE(isReadyNow(numeric));
        EXPECT_EQ(texts(numeric.get()), std::vector<std::string>{"192.0.2.9 80"});
    }
    auto joining = resolve(resolver, "near.test", "c", 8080);
    auto elsewhere = resolve(resolver, "far.test", "d");
    EXPECT_FALSE(isReadyNow(joining));
    EXPECT_FALSE(isReadyNow(elsewhere)) << "looked up before the file was read";

    readMayEnd.set_value();
    ASSERT_TRUE(answered(starter));
    ASSERT_TRUE(answered(joining));
    ASSERT_TRUE(answered(elsewhere));
    EXPECT_EQ(texts(starter.get()), std::vector<std::string>{"127.0.0.7 80"});
    EXPECT_EQ(texts(joining.get()), std::vector<std::string>{"127.0.0.7 8080"});
    EXPECT_EQ(texts(elsewhere.get()), std::vector<std::string>{"192.0.2.1 80"});
    EXPECT_EQ(controlled.lookups("near.test"), 0) << "a name of the hosts file was looked up";
    EXPECT_EQ(controlled.lookups("far.test"), 1);
}
