// Remote commands and the agent channel against a scripted SSH client process:
// requests, replies, send failures, the shared connection attempt and the gate
// that lets agent commands through only while the agent is connected.

#include "tests/support/WaitFor.h"
#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/BrowserSessionAgentTestSupport.h"
#include "tests/session/ManualSessionClock.h"

#include "app/session/ErrorText.h"
#include "app/session/KestroAgentDeploymentError.h"
#include "platform/values/Base64.h"

#include <functional>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using M = KestroSSHServerMessage;
using C = KestroSSHClientMessage;
using AgentState = BrowserSession::KestroAgentState;

namespace {

const std::string socketPath = "/home/alice/.kestroagent/kestroagent.sock";

class BrowserSessionAgentChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryDefaults();
        session = makeAttachedSession(peer, makeSavedServer("example.test", std::string("alice")), "secret");
        // The agent's answer limit runs on the test's time: it moves only once the
        // session has read what the peer sent.
        session->clock = clock;
    }
    void TearDown() override { EXPECT_TRUE(endSession(*session, peer)) << "the session kept its socket open"; }
    std::string line(const std::string& text) const { return "BrowserSession " + session->serverID() + ": " + text + "\n"; }

    void learnSocketPath() { learnAgentSocketPath(peer, session); }
    void connectAgent() { connectAgentByRebuild(peer, session); }
    // Makes the server's repo/ the session's one repository; the agent is then
    // asked for every backend's state once the catalogue is there.
    void useRepository(const LoopbackHttpServer& server) {
        ASSERT_TRUE(servesFile(server, "/repo/v0/webapps.db"));
        session->setRepositoryURLs({*URL::parse(server.origin() + "/repo")});
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return session->backendDefinitionsLoaded(); }, 30s));
        while (auto message = peer.next(300ms)) {
            auto* data = message->getIf<C::KestroAgentData>();
            ASSERT_TRUE(data && std::string(data->bytes.begin(), data->bytes.end()).starts_with("STATUS "));
        }
    }

    // Lets time pass for a silent agent until the session takes it for stopped.
    bool agentFoundStoppedInSilence(std::chrono::milliseconds step) {
        return DispatchQueue::runMainUntil(
            [&] {
                clock->advance(step);
                return session->kestroAgentState() != AgentState::connected();
            },
            30s);
    }

    ScriptedKestroSSH peer;
    std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>();
    std::shared_ptr<BrowserSession> session;
};

} // namespace

TEST_F(BrowserSessionAgentChannelTest, RemoteCommandsGetTheirOwnRepliesInAnyOrder) {
    std::shared_ptr<Outcome<BrowserSession::RemoteCommandResult>> first, second, third;
    std::string log = capturedLog([&] {
        first = start(session->executeRemoteCommand("echo hi", std::nullopt));
        second = start(session->executeRemoteCommand("cat", bytesOf("input")));
        third = start(session->executeRemoteCommand("exit 3", std::nullopt));
        auto a = peer.expect<C::ExecuteCommand>();
        auto b = peer.expect<C::ExecuteCommand>();
        auto c = peer.expect<C::ExecuteCommand>();
        EXPECT_EQ(a.command, "echo hi");
        EXPECT_FALSE(a.stdin.has_value());
        EXPECT_EQ(b.stdin, bytesOf("input"));
        peer.send(M::ExecuteCommandSuccess{c.requestId, 3, bytesOf("three"), {}});
        peer.send(M::ExecuteCommandFailure{b.requestId, "no shell"});
        peer.send(M::ExecuteCommandSuccess{a.requestId, 0, bytesOf("hi\n"), {0xFF}});
        peer.send(M::ExecuteCommandSuccess{9, 0, {}, {}});
        ASSERT_TRUE(finishes(first));
        ASSERT_TRUE(finishes(second));
        ASSERT_TRUE(finishes(third));
    });
    EXPECT_EQ(first->value->output, "hi\n");
    EXPECT_EQ(first->value->stderr, "") << "error output that is not UTF-8 reads as empty";
    EXPECT_EQ(errorText(second), "executionFailed(\"no shell\")");
    EXPECT_EQ(third->value->exitStatus, 3) << "a failing command is a result, not an error";
    EXPECT_EQ(third->value->output, "three");
    EXPECT_EQ(log, line("requested remote command id=1 command=echo hi") +
                       line("requested remote command id=2 command=cat") +
                       line("requested remote command id=3 command=exit 3") +
                       line("remote command success id=3 exit=3") +
                       line("remote command failure id=2 error=executionFailed(\"no shell\")") +
                       line("remote command success id=1 exit=0") +
                       "BrowserSession: Received remote command response for unknown request id 9\n");
    // Each reply was taken once: a repeated one finds no request.
    EXPECT_EQ(capturedLog([&] { peer.send(M::ExecuteCommandSuccess{1, 0, {}, {}}); }),
              "BrowserSession: Received remote command response for unknown request id 1\n");
}

TEST_F(BrowserSessionAgentChannelTest, ARemoteCommandThatCannotBeSentFailsOnce) {
    peer.closePeer();
    ASSERT_TRUE(waitUntilDelivered());
    std::shared_ptr<Outcome<BrowserSession::RemoteCommandResult>> command;
    std::string log = capturedLog([&] {
        command = start(session->executeRemoteCommand("true", std::nullopt));
        ASSERT_TRUE(finishes(command));
    });
    EXPECT_EQ(errorText(command), "disconnected");
    EXPECT_EQ(log, line("failed to send remote command id=1 error=disconnected"));
}

TEST_F(BrowserSessionAgentChannelTest, ASuccessfulConnectStartsAFreshChannelAndAFailureLeavesItClosed) {
    // Leftovers of an earlier channel: an accepted header and half a line.
    sendAgentBytes(peer, versionHeader(2) + "STATE web RUN");
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    ASSERT_TRUE(waitUntilDelivered());

    std::shared_ptr<Outcome<void>> opened, refused;
    std::string log = capturedLog([&] {
        opened = start(session->requestKestroAgentConnection(socketPath));
        auto request = peer.expect<C::ConnectKestroAgent>();
        EXPECT_EQ(request.path, socketPath);
        peer.send(M::ConnectKestroAgentSuccess{request.requestId});
        ASSERT_TRUE(finishes(opened));
    });
    EXPECT_EQ(log, line("requested connectKestroAgent id=1 path=" + socketPath) +
                       line("connectKestroAgent success id=1"));
    EXPECT_FALSE(opened->error);
    EXPECT_TRUE(agentShownRunning(*session));

    // The new channel's first bytes are its header, not the rest of the old line.
    sendAgentBytes(peer, versionHeader(2) + "NING\nSTATE api STOPPED\n");
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    // The session logs its query once the send is done: before the next capture.
    ASSERT_TRUE(waitUntilDelivered());
    ASSERT_TRUE(waitFor([&] { return session->backendStatusByIdentifier().contains("api"); }));
    EXPECT_FALSE(session->backendStatusByIdentifier().contains("web"));
    EXPECT_TRUE(session->backendStatusByIdentifier().contains("api"));

    log = capturedLog([&] {
        refused = start(session->requestKestroAgentConnection(socketPath));
        auto request = peer.expect<C::ConnectKestroAgent>();
        peer.send(M::ConnectKestroAgentFailure{request.requestId, "open failed: No such file or directory"});
        ASSERT_TRUE(finishes(refused));
        peer.send(M::ConnectKestroAgentSuccess{7});
    });
    ASSERT_TRUE(refused->error);
    EXPECT_STREQ(std::string(describeError(refused->error)).c_str(),
                 "executionFailed(\"open failed: No such file or directory\")");
    try {
        std::rethrow_exception(refused->error);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "open failed: No such file or directory");
    }
    EXPECT_FALSE(agentShownRunning(*session));
    EXPECT_EQ(log, line("requested connectKestroAgent id=2 path=" + socketPath) +
                       line("connectKestroAgent failure id=2 error=executionFailed(\"open failed: No such file or "
                            "directory\")") +
                       "BrowserSession: Received connectKestroAgent response for unknown request id 7\n");
}

TEST_F(BrowserSessionAgentChannelTest, ConnectionAttemptsAreSharedAndEndWithTheirReply) {
    // Without a socket path there is nothing to connect to.
    auto early = start(session->ensureAgentConnection());
    ASSERT_TRUE(finishes(early));
    EXPECT_EQ(errorText(early), "socketPathUnavailable");
    EXPECT_FALSE(peer.next(30ms).has_value());

    learnSocketPath();
    std::shared_ptr<Outcome<void>> a, b;
    std::string log = capturedLog([&] {
        a = start(session->ensureAgentConnection());
        b = start(session->ensureAgentConnection());
        auto request = peer.expect<C::ConnectKestroAgent>();
        peer.send(M::ConnectKestroAgentFailure{request.requestId, "refused"});
        ASSERT_TRUE(finishes(a));
        ASSERT_TRUE(finishes(b));
    });
    // The failed early attempt left nothing behind: a asked anew, b joined a.
    const std::string joined = line("awaiting existing kestroagent connection task");
    EXPECT_TRUE(contains(log, joined));
    EXPECT_FALSE(contains(log.substr(log.find(joined) + joined.size()), joined));
    EXPECT_EQ(errorText(a), "executionFailed(\"refused\")");
    EXPECT_EQ(errorText(b), "executionFailed(\"refused\")");
    EXPECT_FALSE(peer.next(30ms).has_value()) << "one request for both callers";

    // The next call is a new attempt; once open, callers return at once.
    auto c = start(session->ensureAgentConnection());
    auto request = peer.expect<C::ConnectKestroAgent>();
    EXPECT_EQ(request.requestId, 2u);
    peer.send(M::ConnectKestroAgentSuccess{request.requestId});
    ASSERT_TRUE(finishes(c));
    EXPECT_FALSE(c->error);
    auto d = start(session->ensureAgentConnection());
    ASSERT_TRUE(finishes(d));
    EXPECT_FALSE(d->error);
    EXPECT_FALSE(peer.next(30ms).has_value());
}

TEST_F(BrowserSessionAgentChannelTest, TeardownEndsAWaitingConnectionAttempt) {
    learnSocketPath();
    auto waiting = start(session->ensureAgentConnection());
    peer.expect<C::ConnectKestroAgent>();
    session->tearDown(true);
    ASSERT_TRUE(finishes(waiting));
    EXPECT_EQ(errorText(waiting), "connectionClosed");
    EXPECT_FALSE(agentShownRunning(*session));
    EXPECT_FALSE(session->kestroAgentSocketPath().has_value());
    // Nothing of the ended attempt is joined: the next call fails on its own, at once.
    std::string log = capturedLog([&] {
        auto after = start(session->ensureAgentConnection());
        ASSERT_TRUE(finishes(after));
        EXPECT_EQ(errorText(after), "socketPathUnavailable");
    });
    EXPECT_FALSE(contains(log, "awaiting existing kestroagent connection task"));
}

TEST_F(BrowserSessionAgentChannelTest, CommandsGoOutOnlyWhileTheAgentIsConnected) {
    std::vector<std::string> failures;
    auto recordFailure = [&](std::exception_ptr error) { failures.push_back(describeError(error)); };

    std::string log = capturedLog([&] { session->sendAgentCommand("STATUS web\n", "STATUS web", recordFailure); });
    EXPECT_EQ(log, line("failed to send kestroagent command STATUS web: notInstalled"));
    EXPECT_EQ(failures, std::vector<std::string>{"notInstalled"});

    connectAgent();
    log = capturedLog([&] {
        session->sendAgentCommand("START web\n", "START web", recordFailure);
        EXPECT_EQ(nextAgentLine(peer), "START web\n");
    });
    EXPECT_EQ(log, line("sent kestroagent command START web"));

    // A send that fails goes to the log and to the handler; nothing is retried.
    peer.closePeer();
    ASSERT_TRUE(waitUntilDelivered());
    log = capturedLog([&] { session->sendAgentCommand("STOP web\n", "STOP web", recordFailure); });
    EXPECT_EQ(log, line("failed to send kestroagent command STOP web: disconnected"));
    EXPECT_EQ(failures, (std::vector<std::string>{"notInstalled", "disconnected"}));
}

TEST_F(BrowserSessionAgentChannelTest, CommandsWaitOutAnInstallWithTheirOwnRefusal) {
    learnSocketPath();
    // A rebuild that finds no compiler leaves the error state, from which the user may install.
    session->startAgentAutoUpdate();
    answerCommand(peer, 2);
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] { return session->kestroAgentState().stateCase() == AgentState::Case::error; }, 5s));
    session->installAndConnectAgent();
    ASSERT_EQ(session->kestroAgentState(), AgentState::installing());
    peer.expect<C::ExecuteCommand>(); // the install script, left running
    ASSERT_TRUE(waitUntilDelivered());

    std::shared_ptr<std::exception_ptr> refusal = std::make_shared<std::exception_ptr>();
    std::string log = capturedLog([&] {
        session->sendAgentCommand("START web\n", "START web", [refusal](std::exception_ptr e) { *refusal = e; });
    });
    EXPECT_EQ(log, line("failed to send kestroagent command START web: installationPending"));
    ASSERT_TRUE(*refusal);
    try {
        std::rethrow_exception(*refusal);
    } catch (const KestroAgentDeploymentError& e) {
        EXPECT_EQ(e.errorCase(), KestroAgentDeploymentError::Case::installationPending);
        EXPECT_EQ(e.errorDescription(), "kestroagent installation is in progress.");
    }
}

TEST_F(BrowserSessionAgentChannelTest, LogSnapshotsFollowTheAgentsLinesAndTheirSubscribers) {
    connectAgent();
    const size_t limit = BackendLogsSnapshot::maximumContentsBytes;
    ASSERT_EQ(limit, 262144u);
    auto data = [](const std::string& text) { return base64Encoded(Bytes(text.begin(), text.end())); };
    struct Case {
        const char* name;
        std::function<void()> act;
        std::string identifier;
        std::string contents;
        bool truncated;
        std::optional<std::string> error;
        bool loading;
        std::vector<std::string> commands; // agent lines sent, in order
    };
    const Case cases[] = {
        {"an append makes the snapshot", [&] { sendAgentBytes(peer, "LOGS_APPEND api DATA=" + data("hi") + "\n"); },
         "api", "hi", false, std::nullopt, false, {}},
        {"a subscription marks it loading and asks once",
         [&] {
             session->subscribeToBackendLogs("page-1", "web");
             session->subscribeToBackendLogs("page-2", "web");
             session->subscribeToBackendLogs("page-2", "web");
         },
         "web", "", false, std::nullopt, true, {"LOG_SUBSCRIBE web 65536\n"}},
        {"a short log flagged truncated",
         [&] { sendAgentBytes(peer, "LOGS web TRUNCATED=1 DATA=" + data("tail") + "\n"); }, "web", "tail", true,
         std::nullopt, false, {}},
        {"an error keeps the text", [&] { sendAgentBytes(peer, "LOGS_ERROR web disk gone\n"); }, "web", "tail",
         true, "disk gone", false, {}},
        {"an error without a message", [&] { sendAgentBytes(peer, "LOGS_ERROR web\n"); }, "web", "tail", true,
         "Unable to fetch logs", false, {}},
        {"a reset clears text, flag and error", [&] { sendAgentBytes(peer, "LOGS_RESET web\n"); }, "web", "",
         false, std::nullopt, false, {}},
        {"exactly the limit is kept whole",
         [&] { sendAgentBytes(peer, "LOGS_APPEND web DATA=" + data(std::string(limit, 'a')) + "\n"); }, "web",
         std::string(limit, 'a'), false, std::nullopt, false, {}},
        {"one byte more drops the first",
         [&] { sendAgentBytes(peer, "LOGS_APPEND web DATA=" + data("b") + "\n"); }, "web",
         std::string(limit - 1, 'a') + "b", true, std::nullopt, false, {}},
        {"a cut inside a character leaves a replacement",
         [&] { sendAgentBytes(peer, "LOGS web TRUNCATED=0 DATA=" + data("\xC3\xA9" + std::string(limit - 1, 'c')) +
                                        "\n"); },
         "web", "\xEF\xBF\xBD" + std::string(limit - 1, 'c'), true, std::nullopt, false, {}},
        {"one page leaving sends nothing", [&] { session->subscribeToBackendLogs("page-1", std::nullopt); }, "web",
         "\xEF\xBF\xBD" + std::string(limit - 1, 'c'), true, std::nullopt, false, {}},
        {"the last page switching backends leaves first",
         [&] { session->subscribeToBackendLogs("page-2", "api"); }, "api", "hi", false, std::nullopt, true,
         {"LOG_UNSUBSCRIBE web\n", "LOG_SUBSCRIBE api 65536\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        std::vector<std::string> commands;
        for (size_t i = 0; i < c.commands.size(); ++i) {
            commands.push_back(nextAgentLine(peer));
        }
        EXPECT_EQ(commands, c.commands);
        ASSERT_TRUE(waitUntilDelivered());
        auto found = session->backendLogSnapshots().find(c.identifier);
        ASSERT_NE(found, session->backendLogSnapshots().end());
        const BackendLogsSnapshot& snapshot = found->second;
        EXPECT_TRUE(snapshot.contents == c.contents) << snapshot.contents.size() << " bytes";
        EXPECT_EQ(snapshot.isTruncated, c.truncated);
        EXPECT_EQ(snapshot.errorMessage, c.error);
        EXPECT_EQ(snapshot.isLoading, c.loading);
    }
    EXPECT_EQ(peer.next(100ms), std::nullopt) << "nothing else was sent";
}

TEST_F(BrowserSessionAgentChannelTest, TileClicksStopsAndRefreshesFollowTheBackendsState) {
    connectAgent();
    auto window = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(window);
    // Brings backend id into a state the way the agent and the user do.
    auto reach = [&](const std::string& id, const std::string& state) {
        if (state == "running" || state == "stopping") {
            sendAgentBytes(peer, "STATE " + id + " RUNNING\n");
        } else if (state == "stopped" || state == "starting" || state == "removing") {
            sendAgentBytes(peer, "STATE " + id + " STOPPED\n");
        } else if (state == "notInstalled") {
            sendAgentBytes(peer, "STATE " + id + " NOT_INSTALLED\n");
        } else if (state == "error") {
            sendAgentBytes(peer, "ERROR " + id + " boom\n");
        }
        ASSERT_TRUE(state == "none" || DispatchQueue::runMainUntil(
                                           [&] { return session->backendStatusByIdentifier().contains(id); }, 5s));
        if (state == "starting") {
            session->startBackend(id);
            EXPECT_EQ(nextAgentLine(peer), "START " + id + "\n");
        } else if (state == "stopping") {
            session->stopBackend(id);
            EXPECT_EQ(nextAgentLine(peer), "STOP " + id + "\n");
        } else if (state == "removing") {
            session->removeBackend(id);
            EXPECT_EQ(nextAgentLine(peer), "REMOVE " + id + "\n");
        }
        ASSERT_TRUE(waitUntilDelivered());
    };
    struct Case {
        std::string state;
        enum { tileClick, stop } action;
        std::vector<std::string> sent; // agent lines sent by the action
        std::string log;               // the action's log line, "" for none
        bool startsOnceStopped;        // the backend waits in the auto-start set
    };
    const std::string noDefinition = "No backend definition for ";
    const Case cases[] = {
        {"none", Case::tileClick, {}, noDefinition, false},
        {"running", Case::tileClick, {}, "", false},
        {"stopped", Case::tileClick, {"START"}, "", false},
        {"starting", Case::tileClick, {}, "", true},
        {"stopping", Case::tileClick, {}, "", true},
        {"error", Case::tileClick, {}, noDefinition, false},
        {"notInstalled", Case::tileClick, {}, noDefinition, false},
        {"removing", Case::tileClick, {}, noDefinition, false},
        {"running", Case::stop, {"STOP"}, "", false},
        {"starting", Case::stop, {"STOP"}, "", false},
        {"stopping", Case::stop, {}, "", false},
        {"removing", Case::stop, {}, "", false},
        {"stopped", Case::stop, {}, "Cannot stop <id> while state=stopped", false},
        {"notInstalled", Case::stop, {}, "Cannot stop <id> while state=notInstalled", false},
        {"error", Case::stop, {}, "Cannot stop <id> while state=error(message: \"boom\")", false},
    };
    int row = 0;
    for (const Case& c : cases) {
        const std::string id = "b" + std::to_string(++row);
        SCOPED_TRACE(id + " " + c.state + (c.action == Case::tileClick ? " click" : " stop"));
        reach(id, c.state);
        std::string log = capturedLog([&] {
            c.action == Case::tileClick ? session->startOrInstallBackend(id) : session->stopBackend(id);
        });
        // Sent commands are logged by the channel; the action's own lines count here.
        std::string own;
        for (size_t start = 0, end; start < log.size(); start = end + 1) {
            end = log.find('\n', start);
            const std::string logLine = log.substr(start, end - start + 1);
            if (!contains(logLine, "sent kestroagent command")) {
                own += logLine;
            }
        }
        log = own;
        std::vector<std::string> sent;
        for (const std::string& keyword : c.sent) {
            EXPECT_EQ(nextAgentLine(peer), keyword + " " + id + "\n");
            sent.push_back(keyword);
        }
        std::string expectedLog = c.log;
        if (auto at = expectedLog.find("<id>"); at != std::string::npos) {
            expectedLog.replace(at, 4, id);
        } else if (expectedLog == noDefinition) {
            expectedLog += id;
        }
        EXPECT_EQ(log, expectedLog.empty() ? "" : line(expectedLog));
        // Reaching stopped starts a backend that waited for it, and only such a one.
        if (c.state != "none" && c.state != "removing") {
            sendAgentBytes(peer, "STATE " + id + " STOPPED\n");
            if (c.startsOnceStopped) {
                EXPECT_EQ(nextAgentLine(peer), "START " + id + "\n");
            }
        }
        EXPECT_EQ(peer.next(100ms), std::nullopt);
    }

    // A stop takes a backend out of the auto-start set.
    reach("waits", "stopping");
    session->startOrInstallBackend("waits");
    session->stopBackend("waits");
    sendAgentBytes(peer, "STATE waits STOPPED\n");
    EXPECT_EQ(peer.next(200ms), std::nullopt);

    // Refreshing asks for one known backend; the whole list waits for the catalogue.
    session->refreshBackendStatus("waits");
    EXPECT_EQ(nextAgentLine(peer), "STATUS waits\n");
    session->refreshBackendStatus("never-heard-of");
    session->refreshAllBackendStatuses();
    EXPECT_EQ(peer.next(200ms), std::nullopt);

    // After a restart the pages of the backend's apps are reloaded once it runs.
    window->content.endpoint = BrowserSession::RemoteEndpoint{"localhost", 3900};
    reach("web", "error");
    session->startOrInstallBackend("web"); // an install with restart (no catalogue here)
    sendAgentBytes(peer, "APP_ADD web 3900 - -\n");
    peer.expect<C::SetupPortForward>();
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return window->content.reloads > 0; }, 10s));
    idleFor(1500ms); // nothing more may come
    EXPECT_EQ(window->content.reloads, 1) << "reloaded once, then the backend leaves the reload set";
}

TEST_F(BrowserSessionAgentChannelTest, InstallMessagesAnnounceWhatFollowsAndBadPackagesFailAlone) {
    connectAgent();
    auto window = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(window);
    TemporaryDirectory served("wendar-install-repository-");
    writeTextFile(served.file("repo/v0/zero.tar"), "PKG");
    writeTextFile(served.file("repo/v0/empty.tar"), "");
    writeTextFile(served.file("repo/v0/old.tar"), "OLD!");
    makeBackendDatabase(
        served.file("repo/v0/webapps.db"),
        "INSERT INTO webapps VALUES ('zero', 'Zero', 's', '1.0', 'zero.tar', 'run zero', '2025-01-01');\n"
        "INSERT INTO webapps VALUES ('empty', 'Empty', 's', '1.0', 'empty.tar', 'run empty', '2025-01-01');\n"
        "INSERT INTO webapps VALUES ('old', 'Old', 's', '1.0', 'old.tar', 'run old', '1960-05-01');\n"
        "INSERT INTO webapps VALUES ('built', 'Built', 's', '1.0', 'old.tar', 'run built', '2025-01-01');\n"
        "INSERT INTO webapp_build_commands VALUES ('built', 2, 'make two');\n"
        "INSERT INTO webapp_build_commands VALUES ('built', 1, 'make one');\n"
        "INSERT INTO webapps VALUES ('outside', 'Outside', 's', '1.0', 'file:///tmp/outside.tar', 'run', "
        "'2025-01-01');\n");
    LoopbackHttpServer server(served.path());
    ASSERT_NO_FATAL_FAILURE(useRepository(server));

    const std::string january2025 = "1735689600000";
    struct Case {
        const char* identifier;
        std::string sent; // the install message's bytes, all parts in order; "" for none
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"zero", "INSTALL zero 3 0 " + january2025 + "\nRUN run zero\nPKG", std::nullopt},
        {"empty", "INSTALL empty 0 0 " + january2025 + "\nRUN run empty\n", std::nullopt},
        {"old", "INSTALL old 4 0 0\nRUN run old\nOLD!", std::nullopt},
        {"built", "INSTALL built 4 2 " + january2025 + "\nBUILD make one\nBUILD make two\nRUN run built\nOLD!",
         std::nullopt},
        {"outside", "", "Package path not in backends directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        const std::string log = capturedLog([&] {
            session->installBackend(c.identifier, false);
            std::string sent;
            while (sent.size() < c.sent.size()) {
                auto data = peer.expect<C::KestroAgentData>();
                sent.append(data.bytes.begin(), data.bytes.end());
            }
            EXPECT_EQ(sent, c.sent);
            EXPECT_EQ(peer.next(300ms), std::nullopt) << "nothing after the announced bytes";
        });
        const auto& status = session->backendStatusByIdentifier().at(c.identifier);
        if (c.failure) {
            EXPECT_EQ(status.state, BrowserSession::AppBackendStatus::State::error(*c.failure));
            EXPECT_TRUE(contains(log, "BrowserSession " + session->serverID() + ": Backend install failed for " +
                                          c.identifier + ": "))
                << log;
            ASSERT_FALSE(window->alerts.empty());
            EXPECT_EQ(window->alerts.back(), "install:Outside:" + *c.failure + ":outside");
        } else {
            EXPECT_EQ(status.state, BrowserSession::AppBackendStatus::State::installing());
        }
    }
}

// The agent can end on the server without a word reaching the session: the SSH
// client only drops what it can no longer deliver. After a command the session
// asks the agent's version. An answer keeps the agent connected; silence makes
// it stopped: the agent state says so (the start page then offers to run it
// again), what waited for the agent's word fails, and a new run connects again.
TEST_F(BrowserSessionAgentChannelTest, AnAgentThatNoLongerAnswersIsFoundStoppedAfterTheNextCommand) {
    connectAgent();
    auto window = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(window);
    TemporaryDirectory served("wendar-install-repository-");
    writeTextFile(served.file("repo/v0/zero.tar"), "PKG");
    makeBackendDatabase(served.file("repo/v0/webapps.db"),
                        "INSERT INTO webapps VALUES ('zero', 'Zero', 's', '1.0', 'zero.tar', 'run zero', "
                        "'2025-01-01');\n");
    LoopbackHttpServer server(served.path());
    ASSERT_NO_FATAL_FAILURE(useRepository(server));
    // A backend that no repository lists, known from the agent's report.
    sendAgentBytes(peer, "STATE web STOPPED\n");
    ASSERT_TRUE(waitUntilDelivered());
    session->agentAnswerTimeout = 1s;
    const std::string stopped = "kestroagent stopped running on the server.";
    auto stateOf = [&](const std::string& identifier) {
        return session->backendStatusByIdentifier().at(identifier).state;
    };

    // An agent that answers stays connected, however long the wait.
    session->refreshBackendStatus("web");
    EXPECT_EQ(nextAgentLine(peer), "STATUS web\n");
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    sendAgentBytes(peer, "STATE web STOPPED\nAGENT_VERSION 2\n");
    ASSERT_TRUE(waitUntilDelivered());
    clock->advance(3s);
    EXPECT_FALSE(DispatchQueue::runMainUntil(
        [&] { return session->kestroAgentState() != AgentState::connected(); }, 3s))
        << session->kestroAgentState().message();

    // One that does not: a start and an install are sent, and then nothing comes back.
    std::string log = capturedLog([&] {
        session->startBackend("web");
        EXPECT_EQ(nextAgentLine(peer), "START web\n");
        EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
        // The install is sent whole, and asks its own question last.
        session->installBackend("zero", false);
        std::string sent;
        const std::string install = "INSTALL zero 3 0 1735689600000\nRUN run zero\nPKGVERSION\n";
        while (sent.size() < install.size()) {
            auto data = peer.expect<C::KestroAgentData>();
            sent.append(data.bytes.begin(), data.bytes.end());
        }
        EXPECT_EQ(sent, install);
        ASSERT_TRUE(agentFoundStoppedInSilence(100ms));
    });
    EXPECT_EQ(session->kestroAgentState(), AgentState::error(stopped));
    EXPECT_EQ(window->agentStates.back(), AgentState::error(stopped));
    EXPECT_EQ(stateOf("web"), BrowserSession::AppBackendStatus::State::error(stopped));
    EXPECT_EQ(stateOf("zero"), BrowserSession::AppBackendStatus::State::error(stopped));
    EXPECT_EQ(window->alerts, std::vector<std::string>{"install:Zero:" + stopped + ":zero"});
    EXPECT_TRUE(
        contains(log, line("kestroagent did not answer its VERSION query in time: taking it as stopped")))
        << log;
    EXPECT_FALSE(agentShownRunning(*session));
    EXPECT_FALSE(peer.next(100ms).has_value()) << "nothing more goes to the stopped agent";

    // Running it again builds, connects, and the agent is connected once more.
    session->installAndConnectAgent();
    EXPECT_EQ(session->kestroAgentState(), AgentState::installing());
    finishAgentBuildAndConnect(peer, session);
}

namespace {

// The session's wait for the agent's answer behind a handed-over upload, with a
// short limit. The peer plays the SSH client and the agent behind it: an empty
// agent-data message is the SSH client's word that the agent took in more of
// what was sent to it (the server opened its window again). The session's clock
// moves a beat once the session has read each such word.
class AgentAnswerLimitTest : public BrowserSessionAgentChannelTest {
protected:
    static constexpr auto limit = 1000ms;
    static constexpr auto beatInterval = 200ms;
    const std::string stopped = "kestroagent stopped running on the server.";

    void SetUp() override {
        BrowserSessionAgentChannelTest::SetUp();
        connectAgent();
        session->addWindowController(window);
        writeTextFile(served.file("repo/v0/first.tar"), std::string(48 * 1024, 'u'));
        writeTextFile(served.file("repo/v0/second.tar"), "SECOND");
        makeBackendDatabase(
            served.file("repo/v0/webapps.db"),
            "INSERT INTO webapps VALUES ('first', 'First', 's', '1.0', 'first.tar', 'run', "
            "'2025-01-01');\n"
            "INSERT INTO webapps VALUES ('second', 'Second', 's', '1.0', 'second.tar', 'run', "
            "'2025-01-01');\n");
        server = std::make_unique<LoopbackHttpServer>(served.path());
        ASSERT_NO_FATAL_FAILURE(useRepository(*server));
        // A backend that no repository lists, known from the agent's report.
        sendAgentBytes(peer, "STATE web STOPPED\n");
        ASSERT_TRUE(waitUntilDelivered());
        session->agentAnswerTimeout = limit;
        session->onKestroAgentStateChanged = [this](const AgentState& state) {
            if (state != AgentState::connected() && !verdictAt) {
                verdictAt = clock->now();
            }
        };
    }

    // Everything the session sends to the agent within the period, as text.
    std::string agentBytesWithin(std::chrono::milliseconds period) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + period;
        for (auto now = std::chrono::steady_clock::now(); now < deadline;
             now = std::chrono::steady_clock::now()) {
            auto message = peer.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (auto* data = message ? message->getIf<C::KestroAgentData>() : nullptr) {
                text.append(data->bytes.begin(), data->bytes.end());
            } else if (message) {
                ADD_FAILURE() << "unexpected " << message->caseName();
            }
        }
        return text;
    }
    // The agent is still taking in what is ahead of its answers, for the period.
    std::string takingIn(std::chrono::milliseconds period, std::string& sent) {
        for (auto passed = 0ms; passed < period; passed += beatInterval) {
            peer.send(M::KestroAgentData{{}});
            EXPECT_TRUE(waitUntilDelivered());
            lastBeat = clock->now();
            clock->advance(beatInterval);
            sent += agentBytesWithin(beatInterval);
        }
        return sent;
    }
    static size_t count(const std::string& text, const std::string& part) {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    }

    std::shared_ptr<RecordingSessionWindow> window = std::make_shared<RecordingSessionWindow>();
    TemporaryDirectory served{"wendar-install-repository-"};
    std::unique_ptr<LoopbackHttpServer> server;
    std::optional<SessionClock::time_point> verdictAt;
    SessionClock::time_point lastBeat;
};

struct CommandAfterUpload {
    const char* name;
    std::function<void(BrowserSession&)> send;
    // The last bytes of the command as the agent gets them: a question must follow them.
    std::string sentEnd;
};

const CommandAfterUpload commandsAfterUpload[] = {
    {"STATUS", [](BrowserSession& s) { s.refreshBackendStatus("web"); }, "STATUS web\n"},
    {"START", [](BrowserSession& s) { s.startBackend("web"); }, "START web\n"},
    {"LOG_SUBSCRIBE", [](BrowserSession& s) { s.subscribeToBackendLogs("page-1", "web"); },
     "LOG_SUBSCRIBE web 65536\n"},
    {"INSTALL", [](BrowserSession& s) { s.installBackend("second", false); }, "RUN run\nSECOND"},
};

void PrintTo(const CommandAfterUpload& command, std::ostream* out) {
    *out << command.name;
}

class AnswerBehindAnUploadTest : public AgentAnswerLimitTest,
                                 public ::testing::WithParamInterface<std::tuple<CommandAfterUpload, bool>> {
};

std::string rowName(const ::testing::TestParamInfo<std::tuple<CommandAfterUpload, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "_AnsweredLate" : "_Silent");
}

} // namespace

// A package is handed over to the SSH client at once, while the agent takes it
// in at the pace of the link: the command's question waits behind it. The time
// to answer counts from when the agent could have answered: an agent that
// answers once through stays connected, one that goes silent is found stopped
// one limit after that.
TEST_P(AnswerBehindAnUploadTest, TheLimitCountsFromWhenTheAgentCouldHaveAnswered) {
    const CommandAfterUpload& command = std::get<0>(GetParam());
    const bool answers = std::get<1>(GetParam());
    session->installBackend("first", false);
    std::string sent;
    const std::string package(48 * 1024, 'u');
    while (!sent.ends_with(package)) {
        auto data = peer.expect<C::KestroAgentData>();
        sent.append(data.bytes.begin(), data.bytes.end());
    }
    ASSERT_TRUE(sent.starts_with("INSTALL first 49152 0 1735689600000\nRUN run\n"));
    const size_t commandFrom = sent.size();
    command.send(*session);
    // The agent takes in the upload for three limits (one when it goes silent).
    takingIn(answers ? 3 * limit : limit, sent);
    if (answers) {
        // Then it answers every question promptly, also those asked meanwhile,
        // until one covers the command (or the session gives the agent up).
        auto covered = [&] {
            const size_t commandAt = sent.find(command.sentEnd, commandFrom);
            return commandAt != std::string::npos &&
                   sent.find("VERSION\n", commandAt + command.sentEnd.size()) != std::string::npos;
        };
        size_t answered = 0;
        const auto hangLimit = std::chrono::steady_clock::now() + 30s;
        while (session->kestroAgentState() == AgentState::connected() &&
               std::chrono::steady_clock::now() < hangLimit) {
            for (const size_t asked = count(sent, "VERSION\n"); answered < asked; ++answered) {
                sendAgentBytes(peer, "AGENT_VERSION 2\n");
            }
            // What the session sends on reading the answers is on its way by then.
            ASSERT_TRUE(waitUntilDelivered());
            sent += agentBytesWithin(limit / 4);
            if (covered() && answered == count(sent, "VERSION\n")) {
                break;
            }
        }
        EXPECT_EQ(session->kestroAgentState(), AgentState::connected())
            << session->kestroAgentState().message();
        EXPECT_EQ(session->backendStatusByIdentifier().at("first").state,
                  BrowserSession::AppBackendStatus::State::installing());
        EXPECT_TRUE(window->alerts.empty()) << window->alerts.front();
        EXPECT_TRUE(covered()) << "no question covers the command: " << sent.substr(commandFrom);
        return;
    }
    // It took in the last of the upload a beat ago: not stopped before one limit
    // has passed since.
    EXPECT_FALSE(DispatchQueue::runMainUntil(
        [&] { return session->kestroAgentState() != AgentState::connected(); }, limit + 500ms))
        << "found stopped while the agent still took in the upload";
    ASSERT_TRUE(agentFoundStoppedInSilence(beatInterval / 4));
    ASSERT_TRUE(verdictAt);
    EXPECT_GE(*verdictAt - lastBeat, limit) << "found stopped while the agent still took in the upload";
    EXPECT_EQ(session->kestroAgentState(), AgentState::error(stopped));
    EXPECT_EQ(session->backendStatusByIdentifier().at("first").state,
              BrowserSession::AppBackendStatus::State::error(stopped));
    EXPECT_EQ(window->alerts.front(), "install:First:" + stopped + ":first");

    // The old agent's late reply on the channel that was given up is nobody's header.
    std::string log = capturedLog([&] { sendAgentBytes(peer, "STATE web STOPPED\n"); });
    EXPECT_FALSE(contains(log, "protocol version")) << log;
    EXPECT_EQ(peer.next(500ms), std::nullopt) << "neither a rebuild nor anything else was started";
    EXPECT_EQ(session->kestroAgentState(), AgentState::error(stopped));
}

INSTANTIATE_TEST_SUITE_P(CommandsAfterAnUpload, AnswerBehindAnUploadTest,
                         ::testing::Combine(::testing::ValuesIn(commandsAfterUpload), ::testing::Bool()),
                         rowName);

// A long answer (a log tail) arriving slowly is no silence: the question behind
// it is answered once the tail is through.
TEST_F(AgentAnswerLimitTest, AnAnswerStillArrivingIsNoSilence) {
    session->subscribeToBackendLogs("page-1", "web");
    EXPECT_EQ(nextAgentLine(peer), "LOG_SUBSCRIBE web 65536\n");
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    const std::string text(48 * 1024, 'l');
    const std::string tail =
        "LOGS web TRUNCATED=0 DATA=" + base64Encoded(Bytes(text.begin(), text.end())) + "\n";
    // In pieces over three limits.
    const size_t pieces = 3 * size_t(limit / beatInterval);
    for (size_t i = 0; i < pieces; ++i) {
        const size_t from = tail.size() * i / pieces, to = tail.size() * (i + 1) / pieces;
        sendAgentBytes(peer, tail.substr(from, to - from));
        ASSERT_TRUE(waitUntilDelivered());
        clock->advance(beatInterval);
        EXPECT_EQ(agentBytesWithin(beatInterval), "");
    }
    sendAgentBytes(peer, "AGENT_VERSION 2\n");
    ASSERT_TRUE(waitUntilDelivered());
    EXPECT_EQ(session->kestroAgentState(), AgentState::connected()) << session->kestroAgentState().message();
    EXPECT_TRUE(session->backendLogSnapshots().at("web").contents == text);
    clock->advance(2 * limit);
    EXPECT_EQ(agentBytesWithin(2 * limit), "");
    EXPECT_EQ(session->kestroAgentState(), AgentState::connected()) << session->kestroAgentState().message();
}
