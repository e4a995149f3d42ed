/*
 * Tests how a BrowserSession exchanges requests and replies with a scripted SSH client peer. Each
 * request family numbers its ids from one, a reply is matched by kind and id and taken once, and a
 * reply with no waiting request is only logged. The fixture attaches a session for "alice" at
 * example.test with the password "secret", and every test must leave it able to close its socket
 * through endSession. The teardown tests fix the order of the closing steps: waiters fail, a
 * disconnect is asked for unless the teardown is immediate, and the terminate frame comes last.
 * Passphrase prompts, destination texts and a failed create are covered too.
 */
#include "tests/support/WaitFor.h"
#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/CapturedStandardOutput.h"

#include "app/session/ErrorText.h"
#include "app/session/BackendRepositorySettings.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>


using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using M = KestroSSHServerMessage;
using C = KestroSSHClientMessage;

namespace {

// Reads the outcome's error without checking that it is done, so call it only after finishes() or
// an equal wait has passed.
template <typename O> std::string errorText(const O& outcome) {
    return outcome->error ? describeError(outcome->error) : std::string("no error");
}

class BrowserSessionRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryDefaults();
        withoutServices();
        session = makeAttachedSession(peer, makeSavedServer("example.test", std::string("alice")), "secret");
    }
    // Every test, including those that tear the session down themselves, ends here, and endSession
    // must still report the socket closed.
    void TearDown() override { EXPECT_TRUE(endSession(*session, peer)) << "the session kept its socket open"; }
    // Only per-session lines carry this prefix with the server ID; lines about unknown ids start
    // with a bare "BrowserSession: ", as the texts below expect.
    std::string prefix() const { return "BrowserSession " + session->serverID() + ": "; }

    ScriptedKestroSSH peer;
    std::shared_ptr<BrowserSession> session;
};

} // namespace

TEST_F(BrowserSessionRequestsTest, EachFamilyCountsFromOneAndRepliesMatchKindAndId) {
    auto forward = start(session->setupPortForwarding({"localhost", 3000}, std::nullopt));
    auto command = start(session->executeRemoteCommand("true", std::nullopt));
    auto agent = start(session->requestKestroAgentConnection("/home/alice/.kestroagent/kestroagent.sock"));

    auto setup = peer.expect<C::SetupPortForward>();
    auto exec = peer.expect<C::ExecuteCommand>();
    auto connect = peer.expect<C::ConnectKestroAgent>();
    // All three requests carry id 1, so each family counts on its own and does not share one
    // counter across the session.
    EXPECT_EQ(setup.requestId, 1u);
    // A forward asked for with no local port (std::nullopt) goes out with 0.
    EXPECT_EQ(setup.desiredLocalPort, 0);
    EXPECT_EQ(exec.requestId, 1u);
    EXPECT_EQ(connect.requestId, 1u);

    peer.send(M::SetupPortForwardSuccess{1, 49152});
    ASSERT_TRUE(finishes(forward));
    EXPECT_EQ(forward->value->localPort, 49152);
    EXPECT_EQ(forward->value->endpoint, (BrowserSession::RemoteEndpoint{"localhost", 3000}));
    // The wait gives a wrongly matched reply time to land; a port-forward reply with id 1 must not
    // finish the command or agent request that also has id 1.
    idleFor(20ms); // the others stay unanswered
    EXPECT_FALSE(command->done);
    EXPECT_FALSE(agent->done);

    // Output that is not UTF-8 reads as empty; stderr and the status stay.
    peer.send(M::ExecuteCommandSuccess{1, 3, {0xC3, 0x28}, {'o', 'o', 'p', 's'}});
    peer.send(M::ConnectKestroAgentFailure{1, "no socket"});
    ASSERT_TRUE(finishes(command));
    ASSERT_TRUE(finishes(agent));
    // The bytes 0xC3 0x28 form an invalid two-byte UTF-8 sequence, so the whole output becomes
    // empty and none of it is kept.
    EXPECT_EQ(command->value->output, "");
    EXPECT_EQ(command->value->stderr, "oops");
    EXPECT_EQ(command->value->exitStatus, 3);
    // A failure from the agent connect surfaces as executionFailed carrying the client's text.
    EXPECT_EQ(errorText(agent), "executionFailed(\"no socket\")");

    // Each reply was taken once: the same replies again find no request.
    testing::internal::CaptureStdout();
    // Each second reply reuses id 1 and finds no request, because the first reply already removed
    // it.
    peer.send(M::SetupPortForwardSuccess{1, 49152});
    peer.send(M::ExecuteCommandSuccess{1, 0, {}, {}});
    peer.send(M::ConnectKestroAgentSuccess{1});
    EXPECT_TRUE(waitUntilDelivered());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "BrowserSession: Received setupPortForwardSuccess for unknown request id 1\n"
              "BrowserSession: Received remote command response for unknown request id 1\n"
              "BrowserSession: Received connectKestroAgent response for unknown request id 1\n");
}

TEST_F(BrowserSessionRequestsTest, RepliesForUnknownIdsAreOnlyLogged) {
    struct Case {
        KestroSSHServerMessage message;
        std::string line;
    };
    // Only setupPortForwardError logs its message ("busy"); the message of initialPrivateKeyError
    // ("no") does not appear in its line.
    const Case cases[] = {
        {M::DisconnectAck{9}, "BrowserSession: Received disconnectAck for unknown request id 9\n"},
        {M::SetupPortForwardError{4, "busy"}, "BrowserSession: Received setupPortForwardError for unknown request id 4: busy\n"},
        {M::SetupPortForwardSuccess{5, 80}, "BrowserSession: Received setupPortForwardSuccess for unknown request id 5\n"},
        {M::StopPortForwardAck{6}, "BrowserSession: Received stopPortForwardAck for unknown request id 6\n"},
        {M::InitialPrivateKeyError{7, "no"}, "BrowserSession: Received initialPrivateKeyError for unknown request id 7\n"},
        {M::InitialPasswordSuccess{8}, "BrowserSession: Received initialPasswordSuccess for unknown request id 8\n"},
    };
    for (const Case& c : cases) {
        // Capturing each case on its own checks that one message yields exactly its one line.
        testing::internal::CaptureStdout();
        peer.send(c.message);
        EXPECT_TRUE(waitUntilDelivered());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
}

TEST_F(BrowserSessionRequestsTest, LoginRepliesResolveTheWaitingLoginWithTheClientsText) {
    testing::internal::CaptureStdout();
    // The key pair is given with no public half, so the request leaves publicKey empty and sends
    // only the private bytes.
    auto login = start(session->sendInitialPrivateKeyRequest("example.test", std::string("alice"), 22,
                                                             {std::nullopt, {1, 2, 3}}, std::nullopt));
    auto request = peer.expect<C::InitialPrivateKey>();
    EXPECT_EQ(request.privateKey, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(request.publicKey.has_value());
    peer.send(M::InitialPrivateKeyError{request.requestId, "Permission denied (publickey)."});
    ASSERT_TRUE(finishes(login));
    std::string log = testing::internal::GetCapturedStdout();
    // The client's text is kept verbatim inside remoteError, trailing period included.
    EXPECT_EQ(errorText(login), "remoteError(message: \"Permission denied (publickey).\")");
    EXPECT_NE(log.find(prefix() + "requested initialPrivateKey id=1 host=example.test port=22\n"), std::string::npos);
    EXPECT_NE(log.find(prefix() + "received initialPrivateKey error id=1 message=Permission denied (publickey).\n"),
              std::string::npos);
}

TEST_F(BrowserSessionRequestsTest, PassphraseQuestionsAreAnsweredThroughTheHandler) {
    ScriptedKestroSSH otherPeer;
    int asked = 0;
    auto prompting = makeAttachedSession(
        otherPeer, makeSavedServer("example.test"), std::nullopt,
        [&asked](BrowserSession::PassphrasePromptRequest request) -> Task<std::optional<SecretText>> {
            asked++;
            EXPECT_EQ(request.hostname, "example.test");
            EXPECT_EQ(request.port, 2222);
            co_return std::string("open sesame");
        });
    // The question carries its own id (77), and the answer must echo it rather than take a new id
    // from the session.
    otherPeer.send(M::RequestPrivateKeyPassphrase{77, "example.test", std::nullopt, 2222});
    auto answer = otherPeer.expect<C::PassphraseResponse>();
    EXPECT_EQ(answer.requestId, 77u);
    EXPECT_EQ(answer.passphrase, std::optional<std::string>("open sesame"));
    // The answered passphrase is also kept as the session's credential password.
    EXPECT_EQ(prompting->credentialPassword(), std::optional<std::string>("open sesame"));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(endSession(*prompting, otherPeer)) << "the session kept its socket open";

    // Without a handler the answer carries no passphrase and the stored one is dropped.
    peer.send(M::RequestPrivateKeyPassphrase{78, "example.test", std::string("alice"), 22});
    auto none = peer.expect<C::PassphraseResponse>();
    EXPECT_EQ(none.requestId, 78u);
    EXPECT_FALSE(none.passphrase.has_value());
    EXPECT_FALSE(session->credentialPassword().has_value());
}

TEST_F(BrowserSessionRequestsTest, AnOpenPassphrasePromptDoesNotKeepItsSessionAlive) {
    ScriptedKestroSSH otherPeer;
    std::optional<Continuation<std::optional<SecretText>>> prompt;
    auto prompting = makeAttachedSession(
        otherPeer, makeSavedServer("example.test"), std::nullopt,
        [&prompt](BrowserSession::PassphrasePromptRequest) -> Task<std::optional<SecretText>> {
            // The handler parks its continuation in prompt and never finishes on its own, so the
            // question stays open until the test resumes it.
            co_return co_await withContinuation<std::optional<SecretText>>(
                [&prompt](Continuation<std::optional<SecretText>> waiter) { prompt = waiter; });
        });
    otherPeer.send(M::RequestPrivateKeyPassphrase{5, "example.test", std::nullopt, 22});
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return prompt.has_value(); }, 5s));

    // The user closes the server while the question is still open.
    const std::weak_ptr<BrowserSession> weak = prompting;
    EXPECT_TRUE(endSession(*prompting, otherPeer)) << "the session kept its socket open";
    prompting.reset();
    // If the suspended handler held a strong reference to its session, the weak pointer would
    // never expire and this wait would time out.
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return weak.expired(); }, 5s))
        << "the open prompt holds the session";

    // A late answer goes nowhere.
    prompt->resume(std::optional<SecretText>("late answer"));
    runPendingEvents();
    // Any message that arrives within each 100 ms window must not be a passphrase answer; the loop
    // ends at the first quiet window.
    while (auto message = otherPeer.next(100ms)) {
        EXPECT_EQ(message->getIf<C::PassphraseResponse>(), nullptr);
    }
}

TEST_F(BrowserSessionRequestsTest, ImmediateTeardownFailsEveryWaiterAndTerminatesLast) {
    // An empty host with remote port 8080 and local port 5000; the teardown comes before any
    // reply.
    auto forward = start(session->setupPortForwarding({"", 8080}, 5000));
    auto login = start(session->sendInitialPasswordRequest("example.test", std::nullopt, 22, "pw"));
    auto command = start(session->executeRemoteCommand("sleep 100", std::nullopt));
    peer.expect<C::SetupPortForward>();
    peer.expect<C::InitialPassword>();
    peer.expect<C::ExecuteCommand>();

    testing::internal::CaptureStdout();
    session->tearDown(true);
    // An immediate teardown logs only "Disconnected": no disconnect is asked for and nothing is
    // logged per waiter.
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "SSH Session " + session->serverID() + ": Disconnected\n");

    for (auto* outcome : {&forward->done, &login->done, &command->done}) {
        EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return *outcome; }, 5s));
    }
    EXPECT_EQ(errorText(forward), "connectionClosed");
    EXPECT_EQ(errorText(login), "connectionClosed");
    EXPECT_EQ(errorText(command), "connectionClosed");

    // The terminate frame follows the failed waiters, and the peer then sees the end of the
    // stream.
    peer.expect<C::Terminate>();
    EXPECT_TRUE(peer.peerSawEndOfStream());
}

TEST_F(BrowserSessionRequestsTest, ALinkThatEndsFailsWaitersAtOnceAndLaterSendsFail) {
    auto login = start(session->sendInitialPasswordRequest("example.test", std::nullopt, 22, "pw"));
    peer.expect<C::InitialPassword>();
    // Ending the link fails the waiting login at once with connectionClosed, without any teardown.
    peer.closePeer();
    ASSERT_TRUE(finishes(login));
    EXPECT_EQ(errorText(login), "connectionClosed");

    testing::internal::CaptureStdout();
    auto late = start(session->sendStopPortForwardRequest(5000));
    ASSERT_TRUE(finishes(late));
    // A send after the link ended fails with "disconnected", not the connectionClosed given to
    // waiters that were cut off.
    EXPECT_EQ(errorText(late), "disconnected");
    EXPECT_NE(testing::internal::GetCapturedStdout().find(prefix() + "failed to send stopPortForward id=2 error=disconnected\n"),
              std::string::npos);

    // A normal teardown then cannot ask for the disconnect, says so and still ends.
    CapturedStandardOutput output;
    session->tearDown(false);
    const std::string disconnected = "SSH Session " + session->serverID() + ": Disconnected\n";
    EXPECT_TRUE(waitFor([&] { return output.contains(disconnected); })) << output.text();
    EXPECT_TRUE(output.contains("SSH Session " + session->serverID() + ": Failed to request disconnect: disconnected\n"))
        << output.text();
}

TEST_F(BrowserSessionRequestsTest, NormalTeardownAsksForTheDisconnectFirst) {
    testing::internal::CaptureStdout();
    session->tearDown(false);
    // The order checked: a disconnect request, its acknowledgement with the same id, then
    // terminate and end of stream.
    auto disconnect = peer.expect<C::Disconnect>();
    peer.send(M::DisconnectAck{disconnect.requestId});
    peer.expect<C::Terminate>();
    EXPECT_TRUE(peer.peerSawEndOfStream());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(prefix() + "requested disconnect id=1\n"), std::string::npos);
    EXPECT_NE(log.find(prefix() + "received disconnect ack id=1\n"), std::string::npos);
    EXPECT_NE(log.find("SSH Session " + session->serverID() + ": Disconnected\n"), std::string::npos);
}

TEST_F(BrowserSessionRequestsTest, ADisconnectThatIsNeverAcknowledgedEndsAfterAWhile) {
    testing::internal::CaptureStdout();
    session->tearDown(false);
    peer.expect<C::Disconnect>();
    const std::string disconnected = "SSH Session " + session->serverID() + ": Disconnected\n";
    // For a full second with no acknowledgement the session keeps waiting and does not log
    // "Disconnected".
    idleFor(1s); // no disconnect before the time is up
    std::string early = testing::internal::GetCapturedStdout();
    EXPECT_EQ(early.find(disconnected), std::string::npos);
    testing::internal::CaptureStdout();
    // Once disconnectAcknowledgementTimeout passes, the unanswered request fails as
    // connectionClosed and the session terminates anyway.
    peer.expect<C::Terminate>(BrowserSession::disconnectAcknowledgementTimeout + 5s);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Failed to request disconnect: connectionClosed\n"), std::string::npos) << log;
    EXPECT_NE(log.find(disconnected), std::string::npos);
}

TEST_F(BrowserSessionRequestsTest, TheClosingTaskEndsWhenTheSSHClientStopsReading) {
    // Far more than the socket holds: the terminate frame queues behind it and the
    // peer, alive, never reads.
    auto command = start(session->executeRemoteCommand("cat", std::vector<uint8_t>(16 << 20, 0x41)));
    // Without this the command might not reach the link before the teardown, and there would be
    // nothing queued to block the terminate frame.
    runPendingEvents(); // the command reaches the link before the teardown
    session->tearDown(true);
    ASSERT_TRUE(finishes(command));
    EXPECT_EQ(errorText(command), "connectionClosed");
    // The closing task stops flushing after closingFlushTimeout and closes the socket even though
    // the peer never reads.
    EXPECT_TRUE(peer.sessionClosedWhileUnread(BrowserSession::closingFlushTimeout + 25s));
}

TEST(BrowserSessionTexts, DestinationTexts) {
    useTemporaryDefaults();
    withoutServices();
    struct Case {
        std::string hostname;
        std::optional<std::string> username;
        std::string sshDestination;
        std::string displayDestination;
    };
    // Host and username are trimmed of surrounding whitespace and joined with "@"; an all-blank
    // username is dropped, while an all-blank host is kept untrimmed.
    const Case cases[] = {
        {"  example.test \n", std::nullopt, "example.test", "example.test"},
        {"example.test", std::string(" alice "), "alice@example.test", "alice@example.test"},
        {"example.test", std::string("   "), "example.test", "example.test"},
        {"   ", std::nullopt, "   ", "   "},
    };
    for (const Case& c : cases) {
        ScriptedKestroSSH peer;
        auto session = makeAttachedSession(peer, makeSavedServer(c.hostname, c.username));
        EXPECT_EQ(session->sshDestination(), c.sshDestination) << c.hostname;
        EXPECT_EQ(session->displayDestination(), c.displayDestination) << c.hostname;
        EXPECT_TRUE(endSession(*session, peer)) << "the session kept its socket open";
    }
}

TEST(BrowserSessionCreation, AFailedCreateLeavesNoSettingsObserverBehind) {
    useTemporaryDefaults();
    withoutServices();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    const std::string names[] = {BackendRepositorySettings::BackendRepositoriesDidChangeNotification,
                                 BackendRepositorySettings::LocalBackendsEnabledDidChangeNotification};
    std::vector<size_t> before;
    for (const std::string& name : names) {
        before.push_back(center.observerCount(name));
    }
    // Three attempts, so an observer left behind by each failed create would raise the counts.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto created = start(BrowserSession::create(SessionServices{}, makeSavedServer("example.test"), std::nullopt, nullptr));
        ASSERT_TRUE(finishes(created, 30s));
        EXPECT_TRUE(created->error) << "no launcher service is reachable";
    }
    // Lets any deferred removal run before the counts are compared with those taken before the
    // first attempt.
    runPendingEvents();
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(center.observerCount(names[i]), before[i]) << names[i];
    }
}
