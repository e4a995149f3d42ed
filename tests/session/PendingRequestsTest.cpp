#include "app/session/PendingRequests.h"

#include "app/session/ErrorText.h"
#include "tests/session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wendar;
using namespace wendar::test;

namespace {

template <typename T> std::string errorText(const std::shared_ptr<Outcome<T>>& outcome) {
    return outcome->error ? describeError(outcome->error) : std::string("no error");
}

// A request that registers under the table's next id and sends nothing: the test plays the peer.
template <typename T> Task<T> request(PendingRequests<T>& table, std::vector<uint32_t>& sent) {
    const uint32_t id = table.takeID();
    co_return co_await table.waitFor(id, [&sent, id] { sent.push_back(id); });
}

Task<void> waitUnder(PendingRequests<void>& table, uint32_t id) {
    co_await table.waitFor(id, [] {});
}

} // namespace

TEST(PendingRequests, RepliesReachTheirOwnWaiterOnceAndLaterOnesAreUnknown) {
    PendingRequests<int32_t> table;
    std::vector<uint32_t> sent;
    auto first = start(request(table, sent));
    auto second = start(request(table, sent));
    auto third = start(request(table, sent));
    ASSERT_TRUE(waitFor([&] { return table.size() == 3; }));
    EXPECT_EQ(sent, (std::vector<uint32_t>{1, 2, 3}));

    // Out of order, a value, an error and an unknown id.
    EXPECT_TRUE(table.resume(2, 49152));
    EXPECT_TRUE(table.fail(3, BrowserSessionError::remoteError("refused")));
    EXPECT_FALSE(table.resume(7, 1));
    ASSERT_TRUE(finishes(second));
    ASSERT_TRUE(finishes(third));
    EXPECT_EQ(second->value, 49152);
    EXPECT_EQ(errorText(third),
              describeError(std::make_exception_ptr(BrowserSessionError::remoteError("refused"))));
    EXPECT_FALSE(first->done);

    // An answered id is gone: a repeated reply neither resumes nor disturbs anyone.
    EXPECT_FALSE(table.resume(2, 1));
    EXPECT_FALSE(table.fail(3, BrowserSessionError::connectionClosed()));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.contains(1));

    EXPECT_TRUE(table.resume(1, 80));
    ASSERT_TRUE(finishes(first));
    EXPECT_EQ(first->value, 80);
    EXPECT_TRUE(table.empty());
}

TEST(PendingRequests, WhatIsLeftFailsWithConnectionClosed) {
    const std::string closed =
        describeError(std::make_exception_ptr(BrowserSessionError::connectionClosed()));
    struct Case {
        const char* name;
        bool endByFailAll; // else the table itself goes
    };
    for (const Case& c : {Case{"the link ends", true}, Case{"the table goes", false}}) {
        SCOPED_TRACE(c.name);
        auto table = std::make_unique<PendingRequests<void>>();
        std::vector<uint32_t> sent;
        std::vector<std::shared_ptr<Outcome<void>>> waiting;
        for (int index = 0; index < 3; ++index) {
            waiting.push_back(start(request(*table, sent)));
        }
        ASSERT_TRUE(waitFor([&] { return table->size() == 3; }));
        if (c.endByFailAll) {
            table->failAll();
            EXPECT_TRUE(table->empty());
            // A reply that comes after the end finds nothing.
            EXPECT_FALSE(table->resume(1));
        } else {
            table.reset();
        }
        for (const auto& outcome : waiting) {
            ASSERT_TRUE(finishes(outcome));
            EXPECT_EQ(errorText(outcome), closed);
        }
    }
}

TEST(PendingRequests, ARegistrationIsInPlaceBeforeTheRequestIsSent) {
    // A peer that answers while the request is being sent still finds the waiter.
    PendingRequests<std::string> table;
    auto answered = start([](PendingRequests<std::string>& table) -> Task<std::string> {
        const uint32_t id = table.takeID();
        co_return co_await table.waitFor(
            id, [&table, id] { EXPECT_TRUE(table.resume(id, std::string("at once"))); });
    }(table));
    ASSERT_TRUE(finishes(answered));
    EXPECT_EQ(answered->value, "at once");
    EXPECT_TRUE(table.empty());
}

TEST(PendingRequests, ARepeatedIdFailsTheWaiterItReplaces) {
    // After the ids went all the way round, the older request must not wait for ever.
    PendingRequests<void> table;
    auto older = start(waitUnder(table, 5));
    ASSERT_TRUE(waitFor([&] { return table.contains(5); }));
    auto newer = start(waitUnder(table, 5));
    ASSERT_TRUE(finishes(older));
    EXPECT_EQ(errorText(older),
              describeError(std::make_exception_ptr(BrowserSessionError::connectionClosed())));
    EXPECT_FALSE(newer->done);
    EXPECT_TRUE(table.resume(5));
    ASSERT_TRUE(finishes(newer));
    EXPECT_EQ(errorText(newer), "no error");
}
