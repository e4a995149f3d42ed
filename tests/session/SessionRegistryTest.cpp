#include "app/session/SessionRegistry.h"

#include "app/session/BrowserSession.h"
#include "tests/session/ScriptedKestroSSH.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using namespace wendar;
using namespace wendar::test;

namespace {

// Real sessions, each attached to its own scripted SSH client: two of one
// server (an older and a newer connect) and one of another.
class SessionRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryDefaults();
        withoutServices();
        older = makeAttachedSession(peers[0], alpha);
        newer = makeAttachedSession(peers[1], alpha);
        other = makeAttachedSession(peers[2], beta);
        ASSERT_EQ(older->serverID(), newer->serverID());
        ASSERT_NE(older->serverID(), other->serverID());
    }
    void TearDown() override {
        const std::shared_ptr<BrowserSession> sessions[] = {older, newer, other};
        for (size_t i = 0; i < peers.size(); ++i) {
            EXPECT_TRUE(endSession(*sessions[i], peers[i])) << "the session kept its socket open";
        }
    }

    SavedServer alpha = makeSavedServer("alpha.example.test");
    SavedServer beta = makeSavedServer("beta.example.test");
    std::array<ScriptedKestroSSH, 3> peers;
    std::shared_ptr<BrowserSession> older;
    std::shared_ptr<BrowserSession> newer;
    std::shared_ptr<BrowserSession> other;
};

TEST_F(SessionRegistryTest, FindsEachServersSessionByItsID) {
    SessionRegistry registry;
    EXPECT_TRUE(registry.empty());
    registry.add(older);
    registry.add(other);
    registry.add(nullptr); // nothing to register

    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.session(alpha.id.uuidString()), older);
    EXPECT_EQ(registry.session(beta.id.uuidString()), other);
    EXPECT_EQ(registry.session(makeSavedServer("gamma.example.test").id.uuidString()), nullptr);
    EXPECT_EQ(registry.session(""), nullptr);
}

// A second connect to a server registers its new session; the old one's last
// window closing later must not take the new one out.
TEST_F(SessionRegistryTest, ANewerSessionOfTheSameServerOutlivesTheOlderOnesRemoval) {
    SessionRegistry registry;
    registry.add(older);
    registry.add(newer);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.session(alpha.id.uuidString()), newer);

    EXPECT_FALSE(registry.remove(older));
    EXPECT_EQ(registry.session(alpha.id.uuidString()), newer);
    EXPECT_FALSE(registry.remove(other)); // never registered
    EXPECT_FALSE(registry.remove(nullptr));

    EXPECT_TRUE(registry.remove(newer));
    EXPECT_EQ(registry.session(alpha.id.uuidString()), nullptr);
    EXPECT_TRUE(registry.empty());
    EXPECT_FALSE(registry.remove(newer)); // once only
}

// The quit takes every session out before it ends them, so nothing it ends
// can be found and reused meanwhile.
TEST_F(SessionRegistryTest, RemoveAllHandsOverEverySessionAndLeavesNone) {
    SessionRegistry registry;
    registry.add(newer);
    registry.add(other);

    std::vector<std::shared_ptr<BrowserSession>> listed = registry.sessions();
    std::vector<std::shared_ptr<BrowserSession>> removed = registry.removeAll();
    EXPECT_EQ(removed, listed);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_NE(std::find(removed.begin(), removed.end(), newer), removed.end());
    EXPECT_NE(std::find(removed.begin(), removed.end(), other), removed.end());
    EXPECT_TRUE(registry.empty());
    EXPECT_TRUE(registry.sessions().empty());
    EXPECT_EQ(registry.session(alpha.id.uuidString()), nullptr);
}

} // namespace
