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
        return [this](const std::string& host, std::uint16_t port) -> HostResolver::LookupResult {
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
        const auto& addresses = std::get<HostResolver::Addresses>(result);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            all.push_back(text(addresses[i]));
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

    // The lookups one token can have waiting are bounded; another token's
    // lookup still waits, and a name already asked for is joined by anyone.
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
    waiting.push_back(resolve(resolver, "queued.test", "greedy"));
    EXPECT_FALSE(isReadyNow(waiting.back())) << "joining a lookup under way is not one more lookup";

    // And the waiting lookups are bounded in all: the names asked for so
    // far, then names of their own for other tokens.
    std::size_t lookups = slow.size() + 1 + 1 + HostResolver::maximumWaitingPerToken + 1;
    for (std::size_t i = 0; lookups < HostResolver::maximumWaiting; ++i, ++lookups) {
        waiting.push_back(
            resolve(resolver, "filler-" + std::to_string(i) + ".test", "filler-" + std::to_string(i / 32)));
    }
    {
        SCOPED_TRACE("one more in all");
        auto refused = resolve(resolver, "last.test", "fresh");
        ASSERT_TRUE(isReadyNow(refused));
        EXPECT_EQ(texts(refused.get()), std::vector<std::string>{"error: Too many name lookups are waiting."});
    }
    waiting.push_back(resolve(resolver, "queued.test", "fresh"));
    EXPECT_FALSE(isReadyNow(waiting.back())) << "joining a lookup under way is not one more lookup";

    controlled.release();
    for (auto* answers : {&waiting, &slow}) {
        for (auto& answer : *answers) {
            ASSERT_TRUE(answered(answer));
            EXPECT_TRUE(std::holds_alternative<HostResolver::Addresses>(answer.get()));
        }
    }
    ASSERT_TRUE(answered(unknown));
    EXPECT_EQ(controlled.lookups("queued.test"), 1);
    EXPECT_EQ(controlled.lookups("filler-0.test"), 1);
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
            [](const std::string&, std::uint16_t) -> HostResolver::LookupResult { return "no lookups"; },
            path);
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

namespace {

// Holds the hosts file's first read until released (or the test ends): the
// resolver's hook runs on its reading thread as each read begins.
class HeldFirstRead {
public:
    std::function<void()> hook() {
        return [this] {
            std::call_once(first_, [this] {
                started_.set_value();
                mayEnd_.wait_for(patience);
            });
        };
    }
    // False when no read began within the limit.
    bool waitUntilStarted() { return startedFuture_.wait_for(patience) == std::future_status::ready; }
    void release() {
        std::call_once(releaseOnce_, [this] { mayEndPromise_.set_value(); });
    }
    ~HeldFirstRead() { release(); }

private:
    std::once_flag first_;
    std::promise<void> started_;
    std::future<void> startedFuture_ = started_.get_future();
    std::promise<void> mayEndPromise_;
    std::shared_future<void> mayEnd_ = mayEndPromise_.get_future().share();
    std::once_flag releaseOnce_;
};

} // namespace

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
    HeldFirstRead read;
    HostResolver resolver(controlled.lookup(), path, read.hook());
    ReleaseAtEnd releaseAtEnd(controlled);

    auto starter = resolve(resolver, "near.test", "a");
    ASSERT_TRUE(read.waitUntilStarted());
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

    read.release();
    ASSERT_TRUE(answered(starter));
    ASSERT_TRUE(answered(joining));
    ASSERT_TRUE(answered(elsewhere));
    EXPECT_EQ(texts(starter.get()), std::vector<std::string>{"127.0.0.7 80"});
    EXPECT_EQ(texts(joining.get()), std::vector<std::string>{"127.0.0.7 8080"});
    EXPECT_EQ(texts(elsewhere.get()), std::vector<std::string>{"192.0.2.1 80"});
    EXPECT_EQ(controlled.lookups("near.test"), 0) << "a name of the hosts file was looked up";
    EXPECT_EQ(controlled.lookups("far.test"), 1);
}

// What waits for the first read of the hosts file, and what joins a name that
// is asked for already, needs no lookup thread: a page's burst of requests at
// the proxy's start, all with one token, is answered whole from the file. The
// names that the file does not give become lookups when the read ends, and
// only then count against the bounds of the lookups; the callers that wait
// have a bound of their own, far above any page's.
TEST(HostResolverTest, CallersThatNeedNoLookupAreNotCountedAsLookups) {
    test::TemporaryDirectory folder("HostResolverTest");
    const std::string path = folder.file("hosts");
    constexpr int names = 100;
    {
        std::ofstream hosts(path);
        hosts << "127.0.0.7 page.test\n10.0.0.1 page.test\n";
        for (int i = 0; i < names; ++i) {
            hosts << "127.0.1." << i << " name-" << i << ".test\n10.0.1." << i << " name-" << i << ".test\n";
        }
    }
    ControlledLookup controlled;
    HeldFirstRead read;
    HostResolver resolver(controlled.lookup(), path, read.hook());
    ReleaseAtEnd releaseAtEnd(controlled);

    struct Asked {
        std::string host;
        std::string firstAddress;
        std::future<HostResolver::Result> answer;
    };
    std::vector<Asked> asked;
    for (int i = 0; i < 200; ++i) {
        asked.push_back({"page.test", "127.0.0.7 80", resolve(resolver, "page.test", "page")});
        if (i == 0) {
            ASSERT_TRUE(read.waitUntilStarted());
        }
    }
    for (int i = 0; i < names; ++i) {
        const std::string host = "name-" + std::to_string(i) + ".test";
        asked.push_back({host, "127.0.1." + std::to_string(i) + " 80", resolve(resolver, host, "page")});
    }
    // Names that need a lookup, more than the token may have waiting.
    std::vector<std::future<HostResolver::Result>> lookedUp;
    for (std::size_t i = 0; i < HostResolver::maximumWaitingPerToken + 8; ++i) {
        lookedUp.push_back(resolve(resolver, "slow-" + std::to_string(i) + ".test", "page"));
    }
    for (Asked& a : asked) {
        EXPECT_FALSE(isReadyNow(a.answer)) << a.host << " answered before the file was read";
    }

    read.release();
    for (Asked& a : asked) {
        SCOPED_TRACE(a.host);
        ASSERT_TRUE(answered(a.answer));
        std::vector<std::string> addresses = texts(a.answer.get());
        ASSERT_EQ(addresses.size(), 2u) << addresses.front();
        EXPECT_EQ(addresses.front(), a.firstAddress);
    }
    EXPECT_EQ(controlled.lookups("page.test"), 0);
    // Once the read has ended, the names it did not give are lookups like any.
    ASSERT_TRUE(controlled.waitUntilHeld(int(HostResolver::maximumThreads)));
    std::size_t refused = 0;
    for (auto& answer : lookedUp) {
        if (isReadyNow(answer)) {
            ++refused;
            EXPECT_EQ(texts(answer.get()),
                      std::vector<std::string>{"error: Too many name lookups are waiting."});
        }
    }
    EXPECT_EQ(refused, 8u) << "the lookups beyond the token's bound";

    // Callers that join a lookup under way are bounded too, far above that.
    std::vector<std::future<HostResolver::Result>> joined;
    while (joined.size() + lookedUp.size() - refused < HostResolver::maximumCallersWaitingPerToken) {
        joined.push_back(resolve(resolver, "slow-0.test", "page"));
    }
    EXPECT_FALSE(isReadyNow(joined.back()));
    {
        SCOPED_TRACE("one more caller of the token");
        auto one = resolve(resolver, "slow-0.test", "page");
        ASSERT_TRUE(isReadyNow(one));
        EXPECT_EQ(texts(one.get()), std::vector<std::string>{"error: Too many name lookups are waiting."});
    }
    auto another = resolve(resolver, "slow-0.test", "another");
    EXPECT_FALSE(isReadyNow(another)) << "another token's caller joins the lookup";
    controlled.release();
    ASSERT_TRUE(answered(another));
    EXPECT_EQ(texts(another.get()), std::vector<std::string>{"192.0.2.1 80"});
    EXPECT_EQ(controlled.lookups("slow-0.test"), 1);
}
