// How KestroSSH ends, disconnects and copes with malformed requests and a
// lost connection, against a real sshd.
#include "shared/sshprotocol/KestroSSHMessageBytes.h"
#include "tests/kestrossh/KestroSSHSuite.h"
#include "tests/support/FreePort.h"
#include "tests/support/ProcessList.h"
#include "tests/support/ProcessStatus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace wendar;
using namespace wendar::test;

namespace {

// Test fixture that adds one TCP peer, labelled "digest", shared by every test in the suite; the
// forwards made through `forward` point at its port.
class KestroSSHLifecycleTest : public TrustedKestroSSHSuite {
protected:
    // The base suite is set up first because the peer is built on `sshd()`, which the base
    // provides; the peer is then made once for the whole suite, not per test.
    static void SetUpTestSuite() {
        TrustedKestroSSHSuite::SetUpTestSuite();
        digest_ = ServerSidePeer::tcpServer(sshd(), {"digest"});
    }
    // Teardown runs in the reverse order: the peer is released while the base suite's `sshd()`
    // still exists.
    static void TearDownTestSuite() {
        digest_.reset();
        TrustedKestroSSHSuite::TearDownTestSuite();
    }

    // Asks for a forward with 0 as the local port and returns the port that the reply with the
    // same id assigns, which the tests then probe or connect to.
    static int forward(KestroSSHTestClient& client, uint32_t id) {
        client.send(Client::SetupPortForward{id, 0, "127.0.0.1", digest_->port()});
        return client.receiveReply(id).getIf<Server::SetupPortForwardSuccess>()->assignedLocalPort;
    }

    static inline std::unique_ptr<ServerSidePeer> digest_;
};

// A payload built field by field, for requests the codec would never encode.
std::vector<uint8_t> payload(uint8_t type, const std::function<void(KestroSSHMessageWriter&)>& fields) {
    KestroSSHMessageWriter writer(type);
    fields(writer);
    // `take` is called on an rvalue, so the writer hands over its buffer and cannot be used
    // afterwards.
    return std::move(writer).take();
}

} // namespace

// Each case gets a fresh client that logs in, holds a forward and a running `sleep 60`, and is
// then ended one way; every way must give exit status 0 within ten seconds and leave the forwarded
// port refusing connections.
TEST_F(KestroSSHLifecycleTest, EveryWayOfEndingStopsTheProcess) {
    struct Case {
        std::string label;
        bool leakApplicationEnd;
        std::function<void(KestroSSHTestClient&)> end;
    };
    // The third case closes the socket like the second, but with `leakApplicationEnd` set, so the
    // end must be noticed even though a copy of the application's end stays open.
    const std::vector<Case> cases = {
        {"terminate", false, [](KestroSSHTestClient& c) { c.send(Client::Terminate{}); }},
        {"socket closed without terminate", false, [](KestroSSHTestClient& c) { c.closeSocket(); }},
        {"socket closed, a copy of the application's end inherited", true,
         [](KestroSSHTestClient& c) { c.closeSocket(); }},
        {"SIGTERM", false, [](KestroSSHTestClient& c) { ::kill(c.pid(), SIGTERM); }},
    };
    for (const auto& c : cases) {
        KestroSSHTestClient::Options options;
        options.leakApplicationEnd = c.leakApplicationEnd;
        KestroSSHTestClient client(options);
        logInWithKey(client, sshd());
        int port = forward(client, 2);
        client.send(Client::ExecuteCommand{1, "sleep 60", std::nullopt});
        c.end(client);
        // The client's log is attached to the failure message so a wrong exit can be traced.
        EXPECT_EQ(client.process().waitFor(10s), std::optional<int>(0)) << c.label << "\n" << client.log();
        EXPECT_FALSE(loopbackPortAccepts(port)) << c.label;
    }
}

TEST_F(KestroSSHLifecycleTest, WaitingProcessesSleep) {
    // One process with live forwards, an open connection and an agent channel,
    // one waiting for a passphrase answer: neither may spin.
    KestroSSHTestClient busy;
    logInWithKey(busy, sshd());
    int port = forward(busy, 2);
    // The connection is held open through the wait so the busy process also has a live forwarded
    // connection to watch.
    int open = connectToLoopback(port);
    auto echo = ServerSidePeer::unixEchoServer(sshd());
    busy.send(Client::ConnectKestroAgent{1, echo->socketPath()});
    EXPECT_EQ(busy.receiveReply(1), Server(Server::ConnectKestroAgentSuccess{1}));

    // This process stops at the passphrase question and is never answered, so it waits with a
    // login half done.
    KestroSSHTestClient asking;
    asking.send(keyLoginRequest(sshd(), 1, sshd().encryptedKeyPath()));
    asking.receiveCase<Server::RequestPrivateKeyPassphrase>();

    // CPU ticks are sampled before and after a two-second sleep; fewer than 20 ticks over that
    // span counts as sleeping rather than spinning.
    long busyBefore = cpuTicks(busy.pid());
    long askingBefore = cpuTicks(asking.pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpuTicks(busy.pid()) - busyBefore, 20) << "spinning while idle";
    EXPECT_LT(cpuTicks(asking.pid()) - askingBefore, 20) << "spinning while waiting for a passphrase";
    ::close(open);
}

TEST_F(KestroSSHLifecycleTest, DisconnectClosesEverythingThenAcknowledges) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    int port = forward(client, 2);
    int open = connectToLoopback(port);
    auto echo = ServerSidePeer::unixEchoServer(sshd());
    connectAgent(client, *echo);
    client.send(Client::ExecuteCommand{1, "sleep 60", std::nullopt});

    // Disconnect with id 3 is read with `receive`, not `receiveReply`, so the order is checked as
    // well: the running command's failure must arrive before the acknowledgement.
    client.send(Client::Disconnect{3});
    auto failure = client.receive();
    ASSERT_TRUE(failure.getIf<Server::ExecuteCommandFailure>()) << failure.caseName();
    EXPECT_EQ(client.receive(), Server(Server::DisconnectAck{3}));
    EXPECT_FALSE(loopbackPortAccepts(port));
    // An empty result means the forwarded connection was closed without any data coming through
    // it.
    EXPECT_EQ(receiveUntilEnd(open), "") << "open forwarded connections are closed";
    ::close(open);
    EXPECT_TRUE(client.process().isRunning()) << "disconnect is not terminate";

    // Once disconnected, new commands fail, and a second Disconnect is still acknowledged rather
    // than refused.
    client.send(Client::ExecuteCommand{2, "true", std::nullopt});
    EXPECT_TRUE(client.receiveReply(2).getIf<Server::ExecuteCommandFailure>());
    client.send(Client::Disconnect{4});
    EXPECT_EQ(client.receiveReply(4), Server(Server::DisconnectAck{4})) << "disconnect when not connected";
}

TEST_F(KestroSSHLifecycleTest, UndecodableRequestsGetTheirErrorReply) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const std::string invalidUtf8 = "\xC3\x28";
    struct Case {
        std::string label;
        std::vector<uint8_t> payload;
        std::function<bool(const Server&)> isReply;
    };
    // Each payload is a type byte, a request id and fields that stop short or are malformed; each
    // must be answered with the error reply of that request type, under the same id.
    const std::vector<Case> cases = {
        {"setupPortForward without its port",
         payload(0x01,
                 [](auto& w) {
                     w.appendU32(11);
                     w.appendI32(0);
                 }),
         [](const Server& m) { return m.getIf<Server::SetupPortForwardError>() != nullptr; }},
        {"initialPrivateKey cut short",
         payload(0x04,
                 [](auto& w) {
                     w.appendU32(12);
                     w.appendString("h");
                 }),
         [](const Server& m) { return m.getIf<Server::InitialPrivateKeyError>() != nullptr; }},
        {"initialPassword with a bad host text",
         payload(0x05,
                 [&](auto& w) {
                     w.appendU32(13);
                     w.appendU8(0); // a zero-length host...
                     w.appendU8(2); // ...that claims two bytes
                     w.appendU8(0xC3);
                     w.appendU8(0x28);
                 }),
         [](const Server& m) { return m.getIf<Server::InitialPasswordError>() != nullptr; }},
        {"executeCommand without its command", payload(0x08, [](auto& w) { w.appendU32(14); }),
         [](const Server& m) { return m.getIf<Server::ExecuteCommandFailure>() != nullptr; }},
        {"connectKestroAgent with a truncated path",
         payload(0x09,
                 [](auto& w) {
                     w.appendU32(15);
                     w.appendU8(0);
                     w.appendU8(9);
                     w.appendU8('/');
                 }),
         [](const Server& m) { return m.getIf<Server::ConnectKestroAgentFailure>() != nullptr; }},
    };
    // The id starts at 10 and is pre-incremented, so the replies awaited are 11 to 15, matching
    // the ids written into the cases in order.
    uint32_t id = 10;
    for (const auto& c : cases) {
        client.sendPayload(c.payload);
        auto reply = client.receiveReply(++id);
        EXPECT_TRUE(c.isReply(reply)) << c.label << ": " << reply.caseName();
    }
    // Frames without a usable type or id are dropped; the process goes on.
    client.sendPayload({});
    client.sendPayload({0x42, 1, 2, 3});
    client.sendPayload({0x01, 0, 0});
    EXPECT_TRUE(client.staysQuiet(300ms));
    // A request answered after the dropped frames shows the process still reads and replies.
    client.send(Client::StopPortForward{20, 1});
    EXPECT_EQ(client.receiveReply(20), Server(Server::StopPortForwardAck{20}));
}

TEST_F(KestroSSHLifecycleTest, UndecodablePassphraseAnswerCancelsTheQuestion) {
    KestroSSHTestClient client;
    client.send(keyLoginRequest(sshd(), 1, sshd().encryptedKeyPath()));
    auto question = client.receiveCase<Server::RequestPrivateKeyPassphrase>();
    client.sendPayload(payload(0x06, [&](auto& w) {
        w.appendU32(question.id);
        w.appendU8(1);
        w.appendU8(0);
        w.appendU8(40); // 40 bytes announced, none follow
    }));
    // The broken answer ends the question, and the login request with id 1 fails with
    // InitialPrivateKeyError.
    EXPECT_TRUE(client.receiveReply(1).getIf<Server::InitialPrivateKeyError>());
}

TEST_F(KestroSSHLifecycleTest, ClosingWhileDataFlowsEndsCleanly) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto echo = ServerSidePeer::unixEchoServer(sshd());
    connectAgent(client, *echo);
    // Three MiB, less than KestroSSH queues for a reader before it stops reading
    // requests (this client reads nothing while it sends).
    std::vector<uint8_t> chunk(1024 * 1024, 'z');
    // Three 1 MiB sends are made while nothing is read back.
    for (int i = 0; i < 3; ++i) {
        client.send(Client::KestroAgentData{chunk});
    }
    // Reading one agent byte shows the echo has started flowing back before the socket is closed.
    client.receiveAgentBytes(1);
    client.closeSocket(); // the echo keeps coming: KestroSSH writes into a closed socket
    EXPECT_EQ(client.process().waitFor(10s), std::optional<int>(0)) << "no SIGPIPE death\n" << client.log();
}

TEST_F(KestroSSHLifecycleTest, LostConnectionAnswersWaitingRequests) {
    // A separate sshd is used because every process of its account is killed below, which must not
    // touch the suite's shared `sshd()`; the known-hosts entry lasts only for this test.
    auto account = std::make_unique<SshdServer>();
    ScopedKnownHostsEntry known(account->hostKeyLine(), clientHome());
    KestroSSHTestClient client;
    logInWithKey(client, *account);
    client.send(Client::ExecuteCommand{1, "sleep 60", std::nullopt});
    client.send(Client::ExecuteCommand{2, "echo started", std::nullopt});
    // A successful reply to command 2 shows the connection is live while command 1 is still
    // running.
    ASSERT_TRUE(client.receiveReply(2).getIf<Server::ExecuteCommandSuccess>());

    // The server side of the connection dies (all of the account's processes).
    struct stat home {};
    // The account's uid is taken from the owner of its home directory, and every process with that
    // uid is then killed.
    ASSERT_EQ(::stat(account->userHome().c_str(), &home), 0);
    ProcessList::killAllOwnedBy(home.st_uid);

    // The waiting command 1 must be answered with a failure once the connection is lost, and a new
    // forward must be refused with a message containing "Not connected".
    auto reply = client.receiveReply(1);
    ASSERT_TRUE(reply.getIf<Server::ExecuteCommandFailure>()) << reply.caseName();
    client.send(Client::SetupPortForward{3, 0, "127.0.0.1", 80});
    auto refused = client.receiveReply(3);
    ASSERT_TRUE(refused.getIf<Server::SetupPortForwardError>());
    EXPECT_NE(refused.getIf<Server::SetupPortForwardError>()->message.find("Not connected"),
              std::string::npos);
}
