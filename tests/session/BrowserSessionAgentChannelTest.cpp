// Remote commands and the agent channel against a scripted SSH client process:
// requests, replies, send failures, the shared connection attempt and the gate
// that lets agent commands through only while the agent is connected.

#include "tests/session/BrowserSessionAgentTestSupport.h"

#include "app/session/ErrorText.h"
#include "app/session/KestroAgentDeploymentError.h"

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
    }
    void TearDown() override {
        session->tearDown(true);
        runPendingEvents();
    }
    std::string line(const std::string& text) const { return "BrowserSession " + session->serverID() + ": " + text + "\n"; }

    // Learns the socket path as the login's check does (the agent is not running).
    void learnSocketPath() {
        auto check = start(session->checkAgentRunning());
        answerCommand(peer, 0, "/home/alice\n");
        answerCommand(peer, 1);
        ASSERT_TRUE(finishes(check));
        ASSERT_EQ(session->kestroAgentSocketPath(), socketPath);
    }
    // Reaches connected the way a rebuild does: install, connect, version header.
    void connectAgent() {
        learnSocketPath();
        session->startAgentAutoUpdate();
        answerCommand(peer, 0);
        auto connect = peer.expect<C::ConnectKestroAgent>();
        peer.send(M::ConnectKestroAgentSuccess{connect.requestId});
        sendAgentBytes(peer, versionHeader(2));
        EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
        ASSERT_TRUE(DispatchQueue::runMainUntil(
            [&] { return session->kestroAgentState() == AgentState::connected(); }, 5s));
        // The session finishes with the query (and logs it) before the test goes on.
        ASSERT_TRUE(waitUntilDelivered());
    }

    ScriptedKestroSSH peer;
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
    EXPECT_EQ(session->pendingRequestCount(), 0u);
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
    EXPECT_EQ(session->pendingRequestCount(), 0u);
}

TEST_F(BrowserSessionAgentChannelTest, ASuccessfulConnectStartsAFreshChannelAndAFailureLeavesItClosed) {
    // Leftovers of an earlier channel: an accepted header and half a line.
    sendAgentBytes(peer, versionHeader(2) + "STATE web RUN");
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    ASSERT_TRUE(waitFor([&] { return session->kestroAgentBuffer() == "STATE web RUN"; }))
        << session->kestroAgentBuffer();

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
    EXPECT_TRUE(session->kestroAgentConnected());
    EXPECT_FALSE(session->kestroAgentVersionValidated());
    EXPECT_TRUE(session->kestroAgentVersionBuffer().empty());
    EXPECT_EQ(session->kestroAgentBuffer(), "");

    // The new channel's first bytes are its header, not the rest of the old line.
    sendAgentBytes(peer, versionHeader(2) + "NING\nSTATE api STOPPED\n");
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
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
    EXPECT_FALSE(session->kestroAgentConnected());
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
    EXPECT_FALSE(session->hasKestroAgentConnectionTask());
    EXPECT_FALSE(peer.next(30ms).has_value());

    learnSocketPath();
    std::shared_ptr<Outcome<void>> a, b;
    std::string log = capturedLog([&] {
        a = start(session->ensureAgentConnection());
        b = start(session->ensureAgentConnection());
        auto request = peer.expect<C::ConnectKestroAgent>();
        EXPECT_TRUE(session->hasKestroAgentConnectionTask());
        peer.send(M::ConnectKestroAgentFailure{request.requestId, "refused"});
        ASSERT_TRUE(finishes(a));
        ASSERT_TRUE(finishes(b));
    });
    EXPECT_TRUE(contains(log, line("awaiting existing kestroagent connection task")));
    EXPECT_EQ(errorText(a), "executionFailed(\"refused\")");
    EXPECT_EQ(errorText(b), "executionFailed(\"refused\")");
    EXPECT_FALSE(session->hasKestroAgentConnectionTask());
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
    EXPECT_FALSE(session->hasKestroAgentConnectionTask());
    EXPECT_FALSE(session->kestroAgentConnected());
    EXPECT_FALSE(session->kestroAgentSocketPath().has_value());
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
    // An agent of a newer protocol leaves the error state, from which the user may install.
    sendAgentBytes(peer, versionHeader(3));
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
