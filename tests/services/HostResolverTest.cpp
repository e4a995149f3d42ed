// The proxy's name lookups: numeric hosts are answered at once, a slow
// lookup holds only its own thread, and the lookups waiting are bounded.

#include "services/networkproxy/HostResolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <future>
#include <mutex>
#include <set>

using namespace wendar;

namespace {

// Only a failing test waits this long.
constexpr std::chrono::seconds patience(30);

// A lookup that holds every name listed in slowNames until released, and
// answers every other name with 192.0.2.1 at once.
class ControlledLookup {
public:
    HostResolver::Lookup lookup() {
        return [this](const std::string& host, std::uint16_t port) -> HostResolver::Result {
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
    void release() {
        std::call_once(releaseOnce_, [this] { release_.set_value(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable heldChanged_;
    int held_ = 0;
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

std::future<HostResolver::Result> resolve(HostResolver& resolver, const std::string& host) {
    auto promise = std::make_shared<std::promise<HostResolver::Result>>();
    resolver.resolve(host, 80, [promise](HostResolver::Result result) { promise->set_value(std::move(result)); });
    return promise->get_future();
}

} // namespace

TEST(HostResolverTest, SlowLookupsHoldNeitherNumericHostsNorOtherNames) {
    ControlledLookup controlled;
    HostResolver resolver(controlled.lookup());
    ReleaseAtEnd releaseAtEnd(controlled);
    std::vector<std::future<HostResolver::Result>> slow;
    slow.push_back(resolve(resolver, "slow-one"));
    ASSERT_TRUE(controlled.waitUntilHeld(1));

    {
        SCOPED_TRACE("another name while one lookup is slow");
        auto answer = resolve(resolver, "fast.test");
        ASSERT_TRUE(answered(answer)) << "the name waited behind the slow lookup";
        ASSERT_TRUE(std::holds_alternative<std::vector<HostResolver::Address>>(answer.get()));
    }

    // Every thread held: numeric hosts are still answered, at once.
    for (std::size_t i = 1; i < HostResolver::maximumThreads; ++i) {
        slow.push_back(resolve(resolver, "slow-" + std::to_string(i)));
    }
    ASSERT_TRUE(controlled.waitUntilHeld(int(HostResolver::maximumThreads)));
    for (const char* numeric : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(numeric);
        auto answer = resolve(resolver, numeric);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered on the spot";
        auto result = answer.get();
        ASSERT_TRUE(std::holds_alternative<std::vector<HostResolver::Address>>(result));
        EXPECT_EQ(std::get<0>(result).size(), 1u);
    }

    // The waiting lookups are bounded: beyond the bound the answer is an
    // error at once, not a longer queue.
    std::vector<std::future<HostResolver::Result>> waiting;
    for (std::size_t i = 0; i < HostResolver::maximumWaiting; ++i) {
        waiting.push_back(resolve(resolver, "queued.test"));
    }
    auto refused = resolve(resolver, "one-more.test");
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto result = refused.get();
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "Too many name lookups are waiting.");

    controlled.release();
    for (auto* answers : {&waiting, &slow}) {
        for (auto& answer : *answers) {
            ASSERT_TRUE(answered(answer));
            EXPECT_TRUE(std::holds_alternative<std::vector<HostResolver::Address>>(answer.get()));
        }
    }
}
