#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionTestSupport.h"

#include "tests/session/RecordingSessionWindow.h"

#include <gtest/gtest.h>


using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using C = KestroSSHClientMessage;

namespace {

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryDefaults();
        withoutServices();
        session = makeAttachedSession(peer, makeSavedServer("example.test"));
    }
    void TearDown() override {
        session->tearDown(true);
        runPendingEvents();
    }
    std::string sessionLine(const std::string& text) { return "SSH Session " + session->serverID() + ": " + text + "\n"; }

    ScriptedKestroSSH peer;
    std::shared_ptr<BrowserSession> session;
};

} // namespace

TEST_F(WindowsTest, TheLastWindowToGoTearsTheSessionDown) {
    auto first = std::make_shared<RecordingSessionWindow>();
    auto second = std::make_shared<RecordingSessionWindow>();
    testing::internal::CaptureStdout();
    session->addWindowController(first);
    session->addWindowController(first);
    session->addWindowController(second);
    EXPECT_FALSE(session->removeWindowController(first));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              sessionLine("Window added, count now: 1") + sessionLine("Window added, count now: 2") +
                  sessionLine("Window added, count now: 3") + sessionLine("Window removed, count now: 1"));

    // A window that is gone is pruned; removing one that was never added still counts.
    second.reset();
    auto stranger = std::make_shared<RecordingSessionWindow>();
    EXPECT_TRUE(session->removeWindowController(stranger));
    peer.expect<C::Disconnect>();
}

TEST_F(WindowsTest, PushesReachEveryWindowOnce) {
    auto first = std::make_shared<RecordingSessionWindow>();
    auto second = std::make_shared<RecordingSessionWindow>();
    second->content.startPage = nullptr;
    session->addWindowController(first);
    session->addWindowController(second);

    auto setup = start(session->setupPortForwarding({"app", 3000}, std::nullopt));
    auto request = peer.expect<C::SetupPortForward>();
    peer.send(KestroSSHServerMessage::SetupPortForwardSuccess{request.requestId, 5000});
    ASSERT_TRUE(finishes(setup));
    session->registerPortForward({"app", 3000}, 5000);

    for (auto* window : {first.get(), second.get()}) {
        ASSERT_EQ(window->content.cachedStartPagePorts.size(), 1u);
        EXPECT_EQ(window->content.cachedStartPagePorts[0].local, 5000);
        EXPECT_EQ(window->content.cachedPortHistory.size(), 1u);
        EXPECT_FALSE(window->content.cachedStartPageIsLoading);
        // The logs lists lead with the agent itself, not running while its channel is closed.
        ASSERT_FALSE(window->content.cachedBackendLogStatuses.empty());
        EXPECT_EQ(window->content.cachedBackendLogStatuses[0].identifier, "kestroagent");
        EXPECT_EQ(window->content.cachedBackendLogStatuses[0].state,
                  BrowserSession::AppBackendStatus::State::unknown());
        EXPECT_EQ(window->logsPage.updates, 1);
    }
    EXPECT_EQ(first->startPage.forwardedPorts.size(), 1u);
    EXPECT_EQ(first->startPage.portRowRebuilds, 1);
    EXPECT_EQ(first->startPage.contentRebuilds, 1);
    EXPECT_FALSE(first->startPage.isLoading);
    EXPECT_EQ(second->startPage.portRowRebuilds, 0);

    session->updateAllBackendLogViews();
    EXPECT_EQ(first->logsPage.updates, 2);
    EXPECT_EQ(first->logsPage.lastStatuses[0].identifier, "kestroagent");
}

TEST_F(WindowsTest, AnEqualAgentStateRebuildsNothingButIsCached) {
    auto window = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(window);
    session->agentStateDidChange();
    EXPECT_EQ(window->startPage.contentRebuilds, 0) << "a new page already shows notChecked";
    EXPECT_EQ(window->content.cachedKestroAgentState, BrowserSession::KestroAgentState::notChecked());
    window->startPage.kestroAgentState = BrowserSession::KestroAgentState::error("old");
    session->agentStateDidChange();
    EXPECT_EQ(window->startPage.contentRebuilds, 1);
    EXPECT_EQ(window->startPage.kestroAgentState, BrowserSession::KestroAgentState::notChecked());
}

TEST_F(WindowsTest, BackendAlertsGoToTheKeyWindowElseTheFirst) {
    auto first = std::make_shared<RecordingSessionWindow>();
    auto second = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(first);
    session->addWindowController(second);
    second->key = true;
    session->showBackendStartFailedAlert("web", "exit 1");
    second->key = false;
    session->showBackendInstallFailedAlert("api", "build log");
    EXPECT_EQ(second->alerts, std::vector<std::string>{"start:web:exit 1:web"});
    EXPECT_EQ(first->alerts, std::vector<std::string>{"install:api:build log:api"});

    // No window left to show it: nothing happens.
    first.reset();
    second.reset();
    session->showBackendStartFailedAlert("web", "exit 1");
}
