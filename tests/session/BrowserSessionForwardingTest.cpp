/*
 * Tests BrowserSession's port forwarding and its saved forward history, with a ScriptedKestroSSH
 * playing the SSH client process. A test starts a session request, reads the client message the
 * session writes with peer.expect, and answers with a server message carrying the same requestId.
 * The fixture makes a recording subclass the shared KestroframeCacheManager, so bundle removals
 * caused by history trimming can be counted. Temporary user defaults hold the history under
 * "PortForwardHistory_<server id>": storeHistory seeds it before a session opens, and tests read
 * it back afterwards. TearDown ends the session through the peer and then clears the shared cache
 * manager.
 */
#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionTestSupport.h"

#include "app/session/ErrorText.h"
#include "kestroframe/KestroframeCacheManager.h"
#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using M = KestroSSHServerMessage;
using C = KestroSSHClientMessage;
using Endpoint = BrowserSession::RemoteEndpoint;

namespace {

// Removes nothing. Each removeBundles call is recorded in call order as "host:port@serverID", so a
// test can compare removals against trimmed history entries.
class RecordingCacheManager : public KestroframeCacheManager {
public:
    void removeBundles(const std::string& host, int32_t port, const std::string& serverID) override {
        removed.push_back(host + ":" + std::to_string(port) + "@" + serverID);
    }
    std::vector<std::string> removed;
};

// Answers forward and stop requests as the SSH client process would.
class ForwardingTest : public ::testing::Test {
protected:
    // Temporary defaults and the recording cache must be in place before any session opens,
    // because opening reads the stored history.
    void SetUp() override {
        useTemporaryDefaults();
        withoutServices();
        cache = std::make_shared<RecordingCacheManager>();
        KestroframeCacheManager::setShared(cache);
    }
    // Pending events run while the recorder is still the shared manager; only afterwards is it
    // cleared.
    void TearDown() override {
        if (session) {
            EXPECT_TRUE(endSession(*session, peer)) << "the session kept its socket open";
        }
        runPendingEvents();
        KestroframeCacheManager::setShared(nullptr);
    }
    // Every session here gets "pw" as its password. The overload without a server uses a new saved
    // server for example.test.
    void open(const SavedServer& server) { session = makeAttachedSession(peer, server, "pw"); }
    void open() { open(makeSavedServer("example.test")); }

    // Sets up and registers a forward the way the browser window does.
    int32_t forward(Endpoint endpoint, int32_t assigned, std::optional<int32_t> preferred = std::nullopt) {
        auto setup = start(session->setupPortForwarding(endpoint, preferred));
        auto request = peer.expect<C::SetupPortForward>();
        peer.send(M::SetupPortForwardSuccess{request.requestId, assigned});
        EXPECT_TRUE(finishes(setup));
        session->registerPortForward(setup->value->endpoint, setup->value->localPort);
        return request.desiredLocalPort;
    }
    // Waiting until the ack is delivered lets the session handle it before the test goes on.
    void answerStop(int32_t expectedPort) {
        auto stop = peer.expect<C::StopPortForward>();
        EXPECT_EQ(stop.localPort, expectedPort);
        peer.send(M::StopPortForwardAck{stop.requestId});
        EXPECT_TRUE(waitUntilDelivered());
    }
    void storeHistory(const std::string& serverID, const nlohmann::json& entries) {
        std::string text = entries.dump();
        UserDefaults::standard().set(Bytes(text.begin(), text.end()), "PortForwardHistory_" + serverID);
    }
    // lastUsed sets the order in which entries load: the highest comes first. For example, entries
    // with 100, 300 and 200 load as 300, 200, 100.
    static nlohmann::json entry(const std::string& host, int port, int localPort, double lastUsed) {
        return {{"endpoint", {{"host", host}, {"port", port}}}, {"localPort", localPort}, {"lastUsed", lastUsed}};
    }

    ScriptedKestroSSH peer;
    std::shared_ptr<BrowserSession> session;
    std::shared_ptr<RecordingCacheManager> cache;
};

} // namespace

TEST_F(ForwardingTest, AForwardIsRequestedRegisteredBothWaysAndStopped) {
    open();
    testing::internal::CaptureStdout();
    EXPECT_EQ(forward({"app", 3000}, 49200), 0);
    std::string log = testing::internal::GetCapturedStdout();
    // The first request of a session carries id 1. Without a preferred port it asks for desired
    // port 0.
    EXPECT_NE(log.find("BrowserSession " + session->serverID() +
                       ": requested setupPortForward id=1 desiredLocalPort=0 host=app port=3000\n"),
              std::string::npos);
    EXPECT_EQ(session->portMappings().at({"app", 3000}), 49200);
    EXPECT_EQ(session->reversePortMappings().at(49200), (Endpoint{"app", 3000}));
    ASSERT_EQ(session->forwardedPortPairs().size(), 1u);
    EXPECT_EQ(session->portForwardHistory().front().localPort, 49200);

    testing::internal::CaptureStdout();
    session->stopPortForwarding(49200);
    // Both directions are gone as soon as stop is called, before the client has answered the stop.
    EXPECT_TRUE(session->portMappings().empty());
    EXPECT_TRUE(session->reversePortMappings().empty());
    answerStop(49200);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("SSH Session " + session->serverID() +
                                                          ": Stopped port forwarding on port 49200\n"),
              std::string::npos);

    // A port without a mapping is still asked to stop.
    session->stopPortForwarding(40000);
    answerStop(40000);
}

TEST_F(ForwardingTest, AnErrorReplyFailsTheRequestAndChangesNothing) {
    open();
    auto setup = start(session->setupPortForwarding({"app", 3000}, 8080));
    auto request = peer.expect<C::SetupPortForward>();
    EXPECT_EQ(request.desiredLocalPort, 8080);
    // The client's message is passed into a remoteError. The failed request leaves neither a
    // mapping nor a history entry behind.
    peer.send(M::SetupPortForwardError{request.requestId, "Address already in use"});
    ASSERT_TRUE(finishes(setup));
    EXPECT_EQ(describeError(setup->error), "remoteError(message: \"Address already in use\")");
    EXPECT_TRUE(session->portMappings().empty());
    EXPECT_TRUE(session->portForwardHistory().empty());
}

TEST_F(ForwardingTest, ASecondForwardOfOneEndpointKeepsTheOlderTracked) {
    open();
    forward({"app", 3000}, 5000);
    forward({"app", 3000}, 5001);
    // The forward endpoint points to the newest port, 5001. Both ports still map back to the
    // endpoint, and the history holds one entry for it.
    EXPECT_EQ(session->portMappings().at({"app", 3000}), 5001);
    EXPECT_EQ(session->reversePortMappings().at(5000), (Endpoint{"app", 3000}));
    EXPECT_EQ(session->reversePortMappings().at(5001), (Endpoint{"app", 3000}));
    EXPECT_EQ(session->portForwardHistory().size(), 1u);

    // Stopping the older forward leaves the newer one mapped.
    session->stopPortForwarding(5000);
    answerStop(5000);
    EXPECT_EQ(session->portMappings().at({"app", 3000}), 5001);
    EXPECT_EQ(session->reversePortMappings().count(5000), 0u);
}

TEST_F(ForwardingTest, AutomaticForwardsSkipWhatIsMappedPendingOrNotWanted) {
    open();
    // Not in the history: nothing is requested.
    spawn(session->autoForwardEndpoint({"app", 3000}, std::nullopt, BrowserSession::PersistentPortForwardKind::history));
    spawn(session->autoForwardEndpoint({"app", 3000}, std::nullopt, BrowserSession::PersistentPortForwardKind::hosted));
    EXPECT_FALSE(peer.next(50ms).has_value());

    forward({"app", 3000}, 5000);
    session->stopPortForwarding(5000);
    answerStop(5000);
    // In the history now: one request, and a second call while it waits sends nothing.
    auto first = start(session->autoForwardEndpoint({"app", 3000}, 5000, BrowserSession::PersistentPortForwardKind::history));
    auto second = start(session->autoForwardEndpoint({"app", 3000}, 5000, BrowserSession::PersistentPortForwardKind::history));
    auto request = peer.expect<C::SetupPortForward>();
    EXPECT_EQ(request.desiredLocalPort, 5000);
    // A call for an endpoint whose forward is still waiting finishes at once without sending. The
    // first call stays open until the client replies.
    ASSERT_TRUE(finishes(second));
    EXPECT_FALSE(first->done);
    peer.send(M::SetupPortForwardSuccess{request.requestId, 5000});
    ASSERT_TRUE(finishes(first));
    EXPECT_EQ(session->portMappings().at({"app", 3000}), 5000);

    // Mapped already: nothing is requested.
    spawn(session->autoForwardEndpoint({"app", 3000}, 5000, BrowserSession::PersistentPortForwardKind::history));
    EXPECT_FALSE(peer.next(50ms).has_value());
}

TEST_F(ForwardingTest, AnEntryRemovedWhileItsForwardWaitsGetsItsNewForwardStopped) {
    open();
    forward({"app", 3000}, 5000);
    session->stopPortForwarding(5000);
    answerStop(5000);
    auto automatic = start(session->autoForwardEndpoint({"app", 3000}, 5000, BrowserSession::PersistentPortForwardKind::history));
    auto request = peer.expect<C::SetupPortForward>();
    // The entry is removed while its request waits. So when the reply assigns 5002, the session
    // stops that new forward and maps nothing.
    session->removeHistoryEntry({"app", 3000});
    peer.send(M::SetupPortForwardSuccess{request.requestId, 5002});
    ASSERT_TRUE(finishes(automatic));
    answerStop(5002);
    EXPECT_TRUE(session->portMappings().empty());
    EXPECT_TRUE(session->portForwardHistory().empty());
}

TEST_F(ForwardingTest, SavedForwardsResumeOnceAfterLoginInHistoryOrder) {
    SavedServer server = makeSavedServer("example.test");
    // By lastUsed the order is new (300), hosted (200), old (100). The hosted entry also carries a
    // backendIdentifier, added in the immediately invoked lambda.
    storeHistory(server.id.uuidString(), {entry("old", 1, 6001, 100), entry("new", 2, 6002, 300),
                                          [] {
                                              auto e = entry("hosted", 3, 6003, 200);
                                              e["backendIdentifier"] = "web";
                                              return e;
                                          }()});
    open(server);
    ASSERT_EQ(session->portForwardHistory().size(), 3u);
    EXPECT_EQ(session->portForwardHistory()[0].endpoint.host, "new");

    // Two logins, each answered with success. Only the first resumes saved forwards, and the
    // second must send none.
    for (int login = 0; login < 2; ++login) {
        // No configuration can be read here, so the password goes to port 22 of the saved host.
        auto connected = start(session->connect());
        auto request = peer.expect<C::InitialPassword>();
        EXPECT_EQ(request.hostname, "example.test");
        EXPECT_EQ(request.port, 22);
        EXPECT_EQ(request.password, "pw");
        peer.send(M::InitialPasswordSuccess{request.requestId});
        ASSERT_TRUE(finishes(connected));
        EXPECT_FALSE(connected->error);
        if (login == 0) {
            // Resumed forwards go out in history order, each asking for its stored local port. The
            // hosted entry is skipped, since it has a backendIdentifier.
            for (auto [host, port] : {std::pair{"new", 6002}, std::pair{"old", 6001}}) {
                auto setup = peer.expect<C::SetupPortForward>();
                EXPECT_EQ(setup.host, host);
                EXPECT_EQ(setup.desiredLocalPort, port);
                peer.send(M::SetupPortForwardSuccess{setup.requestId, port});
            }
        }
        // The login's agent check runs remote commands; nothing else may go out.
        auto next = peer.next(100ms);
        // ExecuteCommand messages from the agent check are skipped. Any other message within 100
        // ms fails the test.
        while (next && next->getIf<C::ExecuteCommand>()) {
            next = peer.next(100ms);
        }
        EXPECT_FALSE(next.has_value()) << "the entry of a backend waits for its announcement";
    }
    EXPECT_EQ(session->portMappings().size(), 2u);
    EXPECT_TRUE(session->hasResumedSavedPortForwards());
}

TEST_F(ForwardingTest, HistoryKeepsTwentyNewestFirstAndSurvivesARestart) {
    SavedServer server = makeSavedServer("example.test");
    nlohmann::json stored = nlohmann::json::array();
    // lastUsed falls as i rises, so h0 is the newest entry and h24 the oldest. Loading keeps all
    // 25 entries without trimming them.
    for (int i = 0; i < 25; ++i) {
        stored.push_back(entry("h" + std::to_string(i), 1000 + i, 7000 + i, 1000 - i));
    }
    storeHistory(server.id.uuidString(), stored);
    open(server);
    EXPECT_EQ(session->portForwardHistory().size(), 25u);
    EXPECT_EQ(session->historyLocalPort({"h3", 1003}), 7003);

    // A new endpoint: 26 entries, the 6 oldest go with their cached content.
    forward({"fresh", 9}, 7200);
    EXPECT_EQ(session->portForwardHistory().size(), 20u);
    ASSERT_EQ(cache->removed.size(), 6u);
    EXPECT_EQ(cache->removed.front(), "h19:1019@" + server.id.uuidString());
    EXPECT_EQ(cache->removed.back(), "h24:1024@" + server.id.uuidString());

    // A known endpoint moves to the front and keeps its title; nothing else goes.
    session->setHistoryTitle({"h3", 1003}, std::string("Three"), BrowserSession::TitleSource::startPage);
    // A known endpoint moves to the front with its new local port and keeps its title. The count
    // stays 20, so nothing more is removed.
    forward({"h3", 1003}, 7100);
    EXPECT_EQ(session->portForwardHistory()[0].endpoint.host, "h3");
    EXPECT_EQ(session->portForwardHistory()[0].title, std::optional<std::string>("Three"));
    EXPECT_EQ(session->portForwardHistory()[0].localPort, 7100);
    EXPECT_EQ(session->portForwardHistory().size(), 20u);
    EXPECT_EQ(cache->removed.size(), 6u);

    session->tearDown(true);
    // A new session for the same server reads what the first one stored, in the same order.
    ScriptedKestroSSH secondPeer;
    auto reopened = makeAttachedSession(secondPeer, server);
    ASSERT_EQ(reopened->portForwardHistory().size(), 20u);
    EXPECT_EQ(reopened->portForwardHistory()[0].endpoint.host, "h3");
    EXPECT_EQ(reopened->portForwardHistory()[0].title, std::optional<std::string>("Three"));
    EXPECT_EQ(reopened->portForwardHistory()[1].endpoint.host, "fresh");
    EXPECT_TRUE(endSession(*reopened, secondPeer)) << "the session kept its socket open";
}

// A stored value that is no list at all (an unreadable entry alone is kept while
// the others load: PortForwardsTest).
TEST_F(ForwardingTest, AnUnreadableHistoryIsLoggedAndKeptUntilSomethingIsRecorded) {
    SavedServer server = makeSavedServer("example.test");
    // A JSON object instead of a list. Opening logs the decode failure and starts with an empty
    // history.
    storeHistory(server.id.uuidString(), {{"b", entry("b", 1, 2, 3)}});
    const auto storedBefore = UserDefaults::standard().data("PortForwardHistory_" + server.id.uuidString());
    testing::internal::CaptureStdout();
    open(server);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("BrowserSession " + server.id.uuidString() +
                                                          ": Failed to decode port forward history: "),
              std::string::npos);
    EXPECT_TRUE(session->portForwardHistory().empty());
    // Both calls name an entry that is not in the empty history. The unreadable stored bytes must
    // stay unchanged, which is checked after 100 ms of idling.
    session->setHistoryTitle({"b", 1}, std::string("x"), BrowserSession::TitleSource::user);
    session->removeHistoryEntry({"b", 1});
    idleFor(100ms); // nothing may be stored
    EXPECT_EQ(UserDefaults::standard().data("PortForwardHistory_" + server.id.uuidString()), storedBefore);
}

TEST_F(ForwardingTest, FaviconAndTitlePrecedence) {
    using FS = BrowserSession::FaviconSource;
    using TS = BrowserSession::TitleSource;
    open();
    forward({"app", 1}, 5000);
    const Endpoint app{"app", 1};
    auto favicon = [&] { return session->portForwardHistory()[0].faviconData; };
    auto title = [&] { return session->portForwardHistory()[0].title; };

    struct FaviconStep {
        std::vector<uint8_t> data;
        FS source;
        std::vector<uint8_t> expected;
    };
    // An addressBar icon replaces another addressBar icon. A startPage icon replaces anything, but
    // after it an addressBar icon is ignored: 4 leaves 3 in place.
    for (const FaviconStep& step : {FaviconStep{{1}, FS::addressBar, {1}}, FaviconStep{{2}, FS::addressBar, {2}},
                                    FaviconStep{{3}, FS::startPage, {3}}, FaviconStep{{4}, FS::addressBar, {3}},
                                    FaviconStep{{5}, FS::startPage, {5}}}) {
        session->setHistoryFavicon(app, step.data, step.source);
        EXPECT_EQ(favicon(), std::optional<std::vector<uint8_t>>(step.expected));
    }

    struct TitleStep {
        std::optional<std::string> title;
        TS source;
        std::optional<std::string> expected;
    };
    // Titles are trimmed, so "  My app\n" becomes "My app". Empty and absent titles are ignored,
    // and addressBar cannot replace a startPage title. A user title beats both, but a
    // whitespace-only user title clears the title, after which addressBar may set one again.
    const TitleStep titles[] = {
        {std::string("  My app\n"), TS::startPage, std::string("My app")},
        {std::string(""), TS::startPage, std::string("My app")},
        {std::nullopt, TS::addressBar, std::string("My app")},
        {std::string("Page"), TS::addressBar, std::string("My app")},
        {std::string("Named"), TS::user, std::string("Named")},
        {std::string("Start"), TS::startPage, std::string("Named")},
        {std::string(" "), TS::user, std::nullopt},
        {std::string("Page"), TS::addressBar, std::string("Page")},
    };
    for (const TitleStep& step : titles) {
        session->setHistoryTitle(app, step.title, step.source);
        EXPECT_EQ(title(), step.expected) << step.title.value_or("(none)");
    }
}

TEST_F(ForwardingTest, TaggingChangesEveryMatchingEntry) {
    SavedServer server = makeSavedServer("example.test");
    // With lastUsed 3, 2 and 1, the two "dup" entries come first. Tagging must reach both of them,
    // not only the first match.
    storeHistory(server.id.uuidString(), {entry("dup", 1, 2, 3), entry("dup", 1, 4, 2), entry("other", 1, 5, 1)});
    open(server);
    session->setHistoryBackendIdentifier({"dup", 1}, "web");
    EXPECT_EQ(session->portForwardHistory()[0].backendIdentifier, std::optional<std::string>("web"));
    EXPECT_EQ(session->portForwardHistory()[1].backendIdentifier, std::optional<std::string>("web"));
    EXPECT_FALSE(session->portForwardHistory()[2].backendIdentifier.has_value());
    auto stored = UserDefaults::standard().data("PortForwardHistory_" + server.id.uuidString());
    ASSERT_TRUE(stored);
    // The second stored element carries the tag, so the change is written to the defaults at once.
    EXPECT_EQ(nlohmann::json::parse(stored->begin(), stored->end())[1]["backendIdentifier"], "web");
}
