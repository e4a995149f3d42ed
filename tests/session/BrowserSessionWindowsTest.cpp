/*
 * Tests how a BrowserSession attached to a scripted KestroSSH peer serves its windows: counting
 * added and removed window controllers and disconnecting once none remain, pushing one snapshot
 * and page update to each window, caching the agent state, sending backend alerts to the key
 * window, and ordering backend lists by locale collation. Each test starts from temporary defaults
 * with services off and a session attached to the peer. Teardown fails the test if the session
 * keeps its socket open. EnglishCollation changes the process-wide locale and LOCPATH for one test
 * and restores them when it goes.
 */
#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionTestSupport.h"

#include "tests/session/RecordingSessionWindow.h"

#include "app/session/BackendRepositorySettings.h"
#include "tests/session/BrowserSessionAgentTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <clocale>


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
        // The peer scripts KestroSSH's side, so each test both sends its replies and expects the
        // session's messages on it.
        session = makeAttachedSession(peer, makeSavedServer("example.test"));
    }
    void TearDown() override { EXPECT_TRUE(endSession(*session, peer)) << "the session kept its socket open"; }
    // Builds one expected stdout line of the session's window log, including its newline, so whole
    // captured logs can be compared exactly.
    std::string sessionLine(const std::string& text) { return "SSH Session " + session->serverID() + ": " + text + "\n"; }

    ScriptedKestroSSH peer;
    std::shared_ptr<BrowserSession> session;
};

// English collation for one test: the machine may know no locale but C, so
// en_US.UTF-8 is compiled into a private folder that LOCPATH names.
class EnglishCollation {
public:
    // setlocale(LC_ALL, nullptr) returns a name that a later setlocale call may overwrite, so it
    // is copied into a string before the locale is changed.
    EnglishCollation() : previousLocale_(std::setlocale(LC_ALL, nullptr)) {
        // The exit status of localedef is not checked; active_ records whether the locale could be
        // set afterwards, and the test asserts on that.
        std::system(("localedef -c -i en_US -f UTF-8 '" + folder_.file("en_US.UTF-8") + "' >/dev/null 2>&1").c_str());
        setenv("LOCPATH", folder_.path().c_str(), 1);
        active_ = std::setlocale(LC_ALL, "en_US.UTF-8") != nullptr;
    }
    ~EnglishCollation() {
        std::setlocale(LC_ALL, previousLocale_.c_str());
        unsetenv("LOCPATH");
    }
    bool active() const { return active_; }

private:
    // Declared first, so the folder exists before the constructor body runs localedef into it.
    TemporaryDirectory folder_{"wendar-locale-"};
    std::string previousLocale_;
    bool active_ = false;
};

} // namespace

TEST_F(WindowsTest, TheLastWindowToGoTearsTheSessionDown) {
    auto first = std::make_shared<RecordingSessionWindow>();
    auto second = std::make_shared<RecordingSessionWindow>();
    testing::internal::CaptureStdout();
    session->addWindowController(first);
    // Adding the same window twice counts twice (1, 2, 3). Removing it then takes away both
    // entries, so the count drops to 1 and the session stays up.
    session->addWindowController(first);
    session->addWindowController(second);
    EXPECT_FALSE(session->removeWindowController(first));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              sessionLine("Window added, count now: 1") + sessionLine("Window added, count now: 2") +
                  sessionLine("Window added, count now: 3") + sessionLine("Window removed, count now: 1"));

    // A window that is gone is pruned; removing one that was never added still counts.
    second.reset();
    auto stranger = std::make_shared<RecordingSessionWindow>();
    // The released second window is pruned, so the count reaches zero even though the stranger was
    // never added, and the session tears itself down.
    EXPECT_TRUE(session->removeWindowController(stranger));
    // That teardown reaches KestroSSH as a Disconnect message.
    peer.expect<C::Disconnect>();
}

TEST_F(WindowsTest, PushesReachEveryWindowOnce) {
    auto first = std::make_shared<RecordingSessionWindow>();
    auto second = std::make_shared<RecordingSessionWindow>();
    // A window without a start page still receives snapshots, which is why its port-row rebuild
    // count stays at 0 below.
    second->content.startPage = nullptr;
    session->addWindowController(first);
    session->addWindowController(second);
    const auto before = session->snapshot();
    EXPECT_TRUE(before->startPageIsLoading);

    auto setup = start(session->setupPortForwarding({"app", 3000}, std::nullopt));
    auto request = peer.expect<C::SetupPortForward>();
    // Answers the forward request with local port 5000, which the snapshot's start-page port must
    // then show.
    peer.send(KestroSSHServerMessage::SetupPortForwardSuccess{request.requestId, 5000});
    ASSERT_TRUE(finishes(setup));
    session->registerPortForward({"app", 3000}, 5000);
    // Pushes to windows arrive asynchronously, so the window counters are checked only after
    // delivery.
    ASSERT_TRUE(waitUntilDelivered());

    // One snapshot for every window; the one handed out before stays as it was.
    const auto snapshot = session->snapshot();
    ASSERT_EQ(snapshot->startPagePorts.size(), 1u);
    EXPECT_EQ(snapshot->startPagePorts[0].local, 5000);
    EXPECT_EQ(snapshot->portHistory.size(), 1u);
    EXPECT_FALSE(snapshot->startPageIsLoading);
    // The logs lists lead with the agent itself, not running while its channel is closed.
    ASSERT_FALSE(snapshot->backendLogStatuses.empty());
    EXPECT_EQ(snapshot->backendLogStatuses[0].identifier, "kestroagent");
    EXPECT_EQ(snapshot->backendLogStatuses[0].state, BrowserSession::AppBackendStatus::State::unknown());
    EXPECT_TRUE(before->startPageIsLoading);
    EXPECT_TRUE(before->startPagePorts.empty());
    for (auto* window : {first.get(), second.get()}) {
        EXPECT_EQ(window->logsPage.updates, 1);
        EXPECT_EQ(window->logsPage.lastStatuses, snapshot->backendLogStatuses);
    }
    EXPECT_EQ(first->startPage.forwardedPorts.size(), 1u);
    EXPECT_EQ(first->startPage.portRowRebuilds, 1);
    EXPECT_EQ(first->startPage.contentRebuilds, 1);
    EXPECT_FALSE(first->startPage.isLoading);
    EXPECT_EQ(second->startPage.portRowRebuilds, 0);

    // An explicit refresh is one more logs push per window, taking first's update count from 1 to
    // 2.
    session->updateAllBackendLogViews();
    ASSERT_TRUE(waitUntilDelivered());
    EXPECT_EQ(first->logsPage.updates, 2);
    EXPECT_EQ(first->logsPage.lastStatuses[0].identifier, "kestroagent");
}

TEST_F(WindowsTest, AnEqualAgentStateRebuildsNothingButIsCached) {
    auto window = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(window);
    // The state equals the notChecked that a new page already shows, so only the session's cached
    // snapshot is updated.
    session->agentStateDidChange();
    EXPECT_EQ(window->startPage.contentRebuilds, 0) << "a new page already shows notChecked";
    EXPECT_EQ(session->snapshot()->kestroAgentState, BrowserSession::KestroAgentState::notChecked());
    // Making the window show a different state forces one rebuild back to the session's state.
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
    // With no key window, the install alert falls back to the first window added.
    second->key = false;
    session->showBackendInstallFailedAlert("api", "build log");
    EXPECT_EQ(second->alerts, std::vector<std::string>{"start:web:exit 1:web"});
    EXPECT_EQ(first->alerts, std::vector<std::string>{"install:api:build log:api"});

    // No window left to show it: nothing happens.
    first.reset();
    second.reset();
    // Both windows are released; the call must simply do nothing.
    session->showBackendStartFailedAlert("web", "exit 1");
}

TEST_F(WindowsTest, ListsOfBackendsAreInTheReadersOrderNotTheBytesOrder) {
    EnglishCollation english;
    ASSERT_TRUE(english.active()) << "en_US.UTF-8 could not be made (package locales)";
    auto& settings = BackendRepositorySettings::shared();
    settings.defaults.set(true, settings.localBackendsEnabledKey);
    auto window = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(window);
    // After the version header the session asks VERSION, and only then are the state lines sent.
    sendAgentBytes(peer, versionHeader(2));
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    // Beta gets STATE but no LOGS_APPEND, so the logs list holds three backends while the local
    // section holds four.
    sendAgentBytes(peer, "STATE zeta STOPPED\nSTATE \xC3\x89" "clair STOPPED\nSTATE alpha STOPPED\nSTATE Beta STOPPED\n"
                         "LOGS_APPEND zeta DATA=\nLOGS_APPEND \xC3\x89" "clair DATA=\nLOGS_APPEND alpha DATA=\n");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return window->content.backendLogs.size() == 3; }, 5s));
    ASSERT_TRUE(waitUntilDelivered());

    std::vector<std::string> logs;
    EXPECT_EQ(session->snapshot()->backendLogs.size(), 3u);
    for (const auto& snapshot : window->content.backendLogs) {
        logs.push_back(snapshot.identifier);
    }
    // In byte order "Beta" (0x42) would come before "alpha" (0x61), and the name starting with
    // 0xC3 would come after "zeta"; collation gives alpha, Beta, É…, zeta.
    EXPECT_EQ(logs, (std::vector<std::string>{"alpha", "\xC3\x89" "clair", "zeta"}));
    const auto sections = session->currentBackendSections();
    ASSERT_FALSE(sections.empty());
    ASSERT_TRUE(sections[0].isLocal);
    std::vector<std::string> names;
    for (const auto& status : sections[0].backends) {
        names.push_back(status.displayName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "\xC3\x89" "clair", "zeta"}));
    // Removes the enabled flag so later tests do not see local backends switched on.
    settings.defaults.removeObject(settings.localBackendsEnabledKey);
}
