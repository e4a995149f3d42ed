// Remote commands and the agent channel of KestroSSH against a real sshd.
#include "platform/values/FileDescriptor.h"
#include "tests/kestrossh/KestroSSHSuite.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

using namespace wendar;
using namespace wendar::test;

namespace {

class KestroSSHCommandTest : public TrustedKestroSSHSuite {
protected:
    static Server::ExecuteCommandSuccess run(KestroSSHTestClient& client, uint32_t id,
                                             const std::string& command,
                                             std::optional<std::vector<uint8_t>> input = std::nullopt) {
        client.send(Client::ExecuteCommand{id, command, std::move(input)});
        auto reply = client.receiveReply(id);
        if (auto* failure = reply.getIf<Server::ExecuteCommandFailure>()) {
            throw std::runtime_error("command failed: " + failure->message);
        }
        return *reply.getIf<Server::ExecuteCommandSuccess>();
    }
};

// The next line a tagged echo server reports ("closed <n>"), or why none came.
std::string nextReport(ServerSidePeer& echo) {
    try {
        return echo.process().readLine().value_or("<end of output>");
    } catch (const std::exception& error) {
        return error.what();
    }
}

std::vector<uint8_t> allByteValues(size_t repeat) {
    std::vector<uint8_t> bytes;
    for (size_t r = 0; r < repeat; ++r) {
        for (int value = 0; value < 256; ++value) {
            bytes.push_back(static_cast<uint8_t>(value));
        }
    }
    return bytes;
}

} // namespace

TEST_F(KestroSSHCommandTest, CommandsReportStatusAndSeparateOutputs) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    struct Case {
        std::string command;
        int exitStatus;
        std::string output;
        std::string errors;
    };
    const std::vector<Case> cases = {
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"printf 'no newline'", 0, "no newline", ""},
        {"true", 0, "", ""},
        {"kill -TERM $$", 128 + 15, "", ""},
        {"kill -KILL $$", 128 + 9, "", ""},
        {"exit 255", 255, "", ""},
        {"test -t 0 || echo 'no terminal'", 0, "no terminal\n", ""},
        {"read line; echo \"[$line]\"", 0, "[]\n", ""}, // stdin ends at once without input
    };
    uint32_t id = 10;
    for (const auto& c : cases) {
        auto result = run(client, ++id, c.command);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.command;
        EXPECT_EQ(textOf(result.output), c.output) << c.command;
        EXPECT_EQ(textOf(result.stderr), c.errors) << c.command;
    }
}

TEST_F(KestroSSHCommandTest, BinaryInputAndLargeOutputsArriveIntact) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto input = allByteValues(20 * 1024); // 5 MiB, every byte value
    auto echoed = run(client, 2, "cat; cat /dev/null >&2", input);
    EXPECT_TRUE(echoed.output == input);
    EXPECT_TRUE(echoed.stderr.empty());

    auto both = run(client, 3, "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero | tr '\\0' x >&2");
    EXPECT_EQ(both.output.size(), 3000000u);
    EXPECT_EQ(both.stderr, std::vector<uint8_t>(2000000, 'x'));
    EXPECT_EQ(both.exitStatus, 0);

    auto counted = run(client, 4, "wc -c", std::vector<uint8_t>{});
    EXPECT_EQ(textOf(counted.output), "0\n") << "empty stdin is still ended";
}

TEST_F(KestroSSHCommandTest, SlowCommandsStallNothingElse) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto http = ServerSidePeer::tcpServer(sshd(), {"digest"});
    client.send(Client::SetupPortForward{2, 0, "127.0.0.1", http->port()});
    int port = client.receiveReply(2).getIf<Server::SetupPortForwardSuccess>()->assignedLocalPort;

    // Ids of different families may be equal; replies are told apart by kind.
    client.send(Client::ExecuteCommand{2, "sleep 3; echo slow", std::nullopt});
    for (uint32_t id = 3; id < 23; ++id) {
        client.send(Client::ExecuteCommand{id, "echo " + std::to_string(id), std::nullopt});
    }
    for (uint32_t id = 3; id < 23; ++id) {
        auto reply = client.receiveReply(id);
        ASSERT_TRUE(reply.getIf<Server::ExecuteCommandSuccess>()) << id;
        EXPECT_EQ(textOf(reply.getIf<Server::ExecuteCommandSuccess>()->output), std::to_string(id) + "\n");
    }
    int fd = connectToLoopback(port);
    sendAll(fd, "ping");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(receiveUntilEnd(fd), digestLine("ping") + "\n")
        << "a forward works while the slow command runs";
    ::close(fd);
    auto slow = client.receiveReply(2);
    ASSERT_TRUE(slow.getIf<Server::ExecuteCommandSuccess>());
    EXPECT_EQ(textOf(slow.getIf<Server::ExecuteCommandSuccess>()->output), "slow\n");
}

TEST_F(KestroSSHCommandTest, CommandsBeforeLoginAndAfterDisconnectFail) {
    KestroSSHTestClient client;
    client.send(Client::ExecuteCommand{1, "true", std::nullopt});
    EXPECT_TRUE(client.receiveReply(1).getIf<Server::ExecuteCommandFailure>());

    logInWithKey(client, sshd(), 2);
    client.send(Client::ExecuteCommand{3, "sleep 30", std::nullopt});
    client.send(Client::Disconnect{4});
    // The running command is answered before the disconnect is acknowledged.
    auto first = client.receive();
    ASSERT_TRUE(first.getIf<Server::ExecuteCommandFailure>()) << first.caseName();
    EXPECT_EQ(first.getIf<Server::ExecuteCommandFailure>()->id, 3u);
    EXPECT_EQ(client.receive(), Server(Server::DisconnectAck{4}));
}

// A command waits for its session channel only until the server opens it:
// the commands that run, however many and however large their input, take no
// place among those that wait, and one command may always wait, whatever the
// size of its input. Each command here runs (says so in a file) before the
// next is sent, and then waits until the test lets them all end.
TEST_F(KestroSSHCommandTest, CommandsThatRunTakeNoPlaceAmongThoseThatWait) {
    const std::string started = sshd().userHome() + "/commands-started";
    const std::string held = sshd().userHome() + "/commands-held";
    struct Row {
        const char* what;
        uint32_t commands;
        size_t inputBytes;
    };
    // 64 commands may wait at once, with 16 MiB of text and input between them.
    const Row rows[] = {
        {"more commands than may wait, each running before the next comes", 72, 0},
        {"two with 12 MiB of input, the first running when the second comes", 2, 12 * 1024 * 1024},
        {"one with 20 MiB of input while nothing waits", 1, 20 * 1024 * 1024},
    };
    // Each row on a connection of its own.
    const auto runRow = [&](const Row& row) {
        KestroSSHTestClient client;
        logInWithKey(client, sshd());
        sshd().runAsUser("rm -f '" + started + "' && touch '" + started + "' '" + held + "'");
        FileDescriptor hold(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(hold.isValid());
        ASSERT_EQ(::flock(hold.get(), LOCK_EX), 0);
        const auto startedCount = [&] {
            const std::string lines = fileContents(started);
            return static_cast<uint32_t>(std::count(lines.begin(), lines.end(), '\n'));
        };
        const std::string command = "echo >> '" + started + "'; flock -s '" + held + "' wc -c";
        std::optional<std::vector<uint8_t>> input;
        if (row.inputBytes > 0) {
            input = std::vector<uint8_t>(row.inputBytes, 'i');
        }
        for (uint32_t id = 0; id < row.commands; ++id) {
            client.send(Client::ExecuteCommand{id, command, input});
            // It runs, or it is answered at once (refused).
            ASSERT_TRUE(waitFor([&] { return startedCount() > id || !client.staysQuiet(10ms); }, 60s))
                << "command " << id << " neither runs nor is answered";
            ASSERT_EQ(startedCount(), id + 1) << "command " << id << " answered before it ran: "
                                              << client.receive(1s).caseName() << "\n"
                                              << client.log().substr(0, 4000);
        }
        hold.close();
        for (uint32_t id = 0; id < row.commands; ++id) {
            const Server reply = client.receiveReply(id, 60s);
            const auto* success = reply.getIf<Server::ExecuteCommandSuccess>();
            ASSERT_NE(success, nullptr) << reply.caseName();
            EXPECT_EQ(textOf(success->output), std::to_string(row.inputBytes) + "\n");
        }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        runRow(row);
    }
    sshd().runAsUser("rm -f '" + started + "' '" + held + "'");
}

TEST_F(KestroSSHCommandTest, AgentChannelRelaysBothWaysInOrder) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto echo = ServerSidePeer::taggedUnixEchoServer(sshd());

    // Data sent while the connect is pending waits for the channel.
    client.send(Client::ConnectKestroAgent{1, echo->socketPath()});
    client.send(Client::KestroAgentData{bytesOf("VERSION\n")});
    EXPECT_EQ(client.receiveReply(1), Server(Server::ConnectKestroAgentSuccess{1}));
    EXPECT_EQ(textOf(client.receiveAgentBytes(21)), "connection 1\nVERSION\n");

    // Many chunks of different sizes come back as one stream in order.
    std::vector<uint8_t> sent;
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> chunk(static_cast<size_t>(1 + (i * 7919) % 40000));
        for (size_t k = 0; k < chunk.size(); ++k) {
            chunk[k] = static_cast<uint8_t>(sent.size() + k);
        }
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        client.send(Client::KestroAgentData{chunk});
    }
    EXPECT_TRUE(client.receiveAgentBytes(sent.size()) == sent);

    // A new connect replaces the channel: the first connection ends, and a
    // second one carries the data the same way.
    client.send(Client::ConnectKestroAgent{2, echo->socketPath()});
    EXPECT_EQ(client.receiveReply(2), Server(Server::ConnectKestroAgentSuccess{2}));
    EXPECT_EQ(nextReport(*echo), "closed 1");
    client.send(Client::KestroAgentData{bytesOf("again\n")});
    EXPECT_EQ(textOf(client.receiveAgentBytes(19)), "connection 2\nagain\n");
}

// The application hands an upload over long before the agent has taken it in:
// while the agent takes in more, an empty agent-data message says so; nothing
// says it while nothing moves.
TEST_F(KestroSSHCommandTest, AgentChannelReportsTheAgentTakingInWhatWasSent) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto echo = ServerSidePeer::unixEchoServer(sshd());
    connectAgent(client, *echo);
    EXPECT_TRUE(client.staysQuiet(std::chrono::milliseconds(300))) << "no report while nothing was sent";

    // More than the server's window (2 MiB), so the server has to open it again.
    const size_t piece = 256 * 1024;
    const size_t upload = 16 * piece;
    for (size_t sent = 0; sent < upload; sent += piece) {
        client.send(Client::KestroAgentData{std::vector<uint8_t>(piece, 'u')});
    }
    size_t echoed = 0;
    int reports = 0;
    while (echoed < upload) {
        auto data = client.receiveCase<Server::KestroAgentData>();
        echoed += data.data.size();
        reports += data.data.empty() ? 1 : 0;
    }
    EXPECT_EQ(echoed, upload);
    // The server's last window adjusts can come after the last echoed bytes,
    // and their report a little later on a busy machine; then nothing more.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool quiet = false;
    while (!(quiet = client.staysQuiet(std::chrono::milliseconds(500))) && std::chrono::steady_clock::now() < settled) {
        const auto trailing = client.receive();
        const auto* data = trailing.getIf<Server::KestroAgentData>();
        ASSERT_TRUE(data && data->data.empty()) << "only the agent's taking in is reported";
        ++reports;
    }
    EXPECT_GE(reports, 1);
    EXPECT_TRUE(quiet) << "reports without anything taken in";
}

TEST_F(KestroSSHCommandTest, AgentConnectFailuresAreReported) {
    KestroSSHTestClient client;
    client.send(Client::ConnectKestroAgent{1, "/nonexistent/agent.sock"});
    EXPECT_TRUE(client.receiveReply(1).getIf<Server::ConnectKestroAgentFailure>()) << "not logged in";

    logInWithKey(client, sshd(), 2);
    client.send(Client::ConnectKestroAgent{3, sshd().userHome() + "/no-such.sock"});
    auto reply = client.receiveReply(3);
    ASSERT_TRUE(reply.getIf<Server::ConnectKestroAgentFailure>());
    EXPECT_FALSE(reply.getIf<Server::ConnectKestroAgentFailure>()->message.empty());
}

TEST_F(KestroSSHCommandTest, AgentConnectReplacedBeforeTheServerAnsweredFails) {
    auto echo = ServerSidePeer::unixEchoServer(sshd());
    const auto earlierSessions = ServerAnswersHeld::sessionsOf(sshd());
    KestroSSHTestClient client;
    logInWithKey(client, sshd());

    // The server answers neither open until connect 5 has replaced connect 4.
    ServerAnswersHeld held(sshd(), earlierSessions);
    client.send(Client::ConnectKestroAgent{4, echo->socketPath()});
    client.send(Client::ConnectKestroAgent{5, echo->socketPath()});
    auto replaced = client.receiveReply(4);
    ASSERT_TRUE(replaced.getIf<Server::ConnectKestroAgentFailure>()) << replaced.caseName();
    EXPECT_EQ(replaced.getIf<Server::ConnectKestroAgentFailure>()->message,
              "Replaced by a newer agent connection request");
    held.release();

    EXPECT_EQ(client.receiveReply(5), Server(Server::ConnectKestroAgentSuccess{5}));
    client.send(Client::KestroAgentData{bytesOf("x")});
    EXPECT_EQ(textOf(client.receiveAgentBytes(1)), "x");
}

TEST_F(KestroSSHCommandTest, AgentConnectAfterASuccessReplacesTheOpenChannel) {
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    auto echo = ServerSidePeer::taggedUnixEchoServer(sshd());

    connectAgent(client, *echo, 4);
    client.send(Client::KestroAgentData{bytesOf("first\n")});
    EXPECT_EQ(textOf(client.receiveAgentBytes(19)), "connection 1\nfirst\n");

    // 4 was answered already: it gets no second reply, its connection ends,
    // and the data goes to 5's channel.
    client.send(Client::ConnectKestroAgent{5, echo->socketPath()});
    auto next = client.receive();
    EXPECT_EQ(next, Server(Server::ConnectKestroAgentSuccess{5})) << next.caseName();
    EXPECT_EQ(nextReport(*echo), "closed 1");
    client.send(Client::KestroAgentData{bytesOf("second\n")});
    EXPECT_EQ(textOf(client.receiveAgentBytes(20)), "connection 2\nsecond\n");
}
