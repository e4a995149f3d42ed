// The agent deployed for real: a logged-in session (the services on a private
// bus, the real KestroSSH, a throwaway sshd on loopback) runs the check and
// install scripts in the test user's home, the server's g++ builds the agent,
// and the session talks to it through the channel that KestroSSH opens.
//
// The install script ends any process named kestroagent: it runs as the
// throwaway user on the server side, so it reaches only that user's processes.

#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/TextContains.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;
using AgentState = BrowserSession::KestroAgentState;

namespace {

// The process that listens on a unix socket, as the kernel reports it to whoever
// connects (the agent closes a peer of another user, but only after that).
pid_t listenerOf(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        credentials.pid = 0;
    }
    ::close(fd);
    return credentials.pid;
}

std::string commandLineOf(pid_t pid) { return fileContents("/proc/" + std::to_string(pid) + "/cmdline"); }

class AgentEndToEndTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& session : sessions) {
            pid_t pid = session->kestroSSHProcessID();
            session->tearDown(false);
            EXPECT_TRUE(DispatchQueue::runMainUntil([pid] { return kill(pid, 0) != 0; }, 10s))
                << "KestroSSH " << pid << " is still running";
        }
    }
    std::shared_ptr<BrowserSession> loggedIn() {
        sessions.push_back(world->createSession(world->savedServer(Method::password), world->sshd().password()));
        auto login = start(sessions.back()->connect());
        EXPECT_TRUE(finishes(login, 30s));
        EXPECT_FALSE(login->error);
        return sessions.back();
    }
    // A guard against a hang, not a measure of speed: the build takes what it takes.

    std::vector<std::shared_ptr<BrowserSession>> sessions;
};

} // namespace

TEST_F(AgentEndToEndTest, AnInstalledAgentIsReachedNowAndFoundRunningOnTheNextLogin) {
    const std::string agentFolder = world->sshd().userHome() + "/.kestroagent";

    testing::internal::CaptureStdout();
    auto first = loggedIn();
    ASSERT_TRUE(waitFor([&] { return first->kestroAgentState() == AgentState::notInstalled(); }, 30s))
        << "the login's check did not find the server without an agent";
    EXPECT_EQ(first->kestroAgentSocketPath(), agentFolder + "/kestroagent.sock");

    first->installAndConnectAgent();
    EXPECT_EQ(first->kestroAgentState(), AgentState::installing());
    const bool connected = waitFor([&] {
        return first->kestroAgentState() == AgentState::connected() ||
               first->kestroAgentState().stateCase() == AgentState::Case::error;
    }, 30s);
    // Both ways through the channel: a command and the agent's answer.
    first->sendAgentCommand("STATUS nothing-here\n", "STATUS nothing-here");
    const bool answered = waitFor([&] { return first->backendStatusByIdentifier().contains("nothing-here"); }, 30s);
    std::string log = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(connected);
    ASSERT_EQ(first->kestroAgentState(), AgentState::connected()) << log;
    EXPECT_TRUE(agentShownRunning(*first));
    const std::string prefix = "BrowserSession " + first->serverID() + ": ";
    for (const std::string& expected : {
             "kestroagent already running=false",
             "kestroagent installed and socket detected",
             "connectKestroAgent success id=1",
             "kestroagent protocol version 2",
             "sent VERSION query",
             "kestroagent version 2 (expected 2)",
             "sent kestroagent command STATUS nothing-here",
         }) {
        EXPECT_TRUE(contains(log, prefix + expected + "\n")) << expected << "\n" << log;
    }
    ASSERT_TRUE(answered) << log;
    EXPECT_EQ(first->backendStatusByIdentifier().at("nothing-here").state,
              BrowserSession::AppBackendStatus::State::notInstalled());

    // The agent runs on the server as the test user, from its home.
    EXPECT_NO_THROW(world->sshd().runAsUser("pgrep -f \"$HOME/.kestroagent/kestroagent\""));
    EXPECT_NO_THROW(world->sshd().runAsUser("test -S \"$HOME/.kestroagent/kestroagent.sock\""));
    EXPECT_EQ(world->sshd().runAsUser("stat -c %a \"$HOME/.kestroagent\""), "700\n");

    // The next login finds it running and connects without building anything.
    testing::internal::CaptureStdout();
    auto second = loggedIn();
    const bool reconnected = waitFor([&] { return second->kestroAgentState() == AgentState::connected(); }, 30s);
    // The agent answers in order: once this answer is in, so is its AGENT_VERSION line.
    second->sendAgentCommand("STATUS nothing-here\n", "STATUS nothing-here");
    waitFor([&] { return second->backendStatusByIdentifier().contains("nothing-here"); }, 30s);
    log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reconnected) << log;
    EXPECT_TRUE(agentShownRunning(*second));
    const std::string secondPrefix = "BrowserSession " + second->serverID() + ": ";
    EXPECT_TRUE(contains(log, secondPrefix + "kestroagent already running=true\n")) << log;
    EXPECT_FALSE(contains(log, secondPrefix + "installing kestroagent")) << log;
    EXPECT_TRUE(contains(log, secondPrefix + "kestroagent version 2 (expected 2)\n")) << log;
}

// The agent ends on the server (killed, as on a walk where it went without a
// trace): nothing tells the session, so only the next command can show it. The
// session finds it stopped shortly after, says so, and running it again works.
TEST_F(AgentEndToEndTest, AnAgentEndedOnTheServerIsFoundStoppedAfterTheNextCommandAndRunsAgain) {
    auto session = loggedIn();
    ASSERT_TRUE(agentConnectedAfterLogin(*session, 60s)) << session->kestroAgentState().message();

    // The agent this program's sessions started for the test user, found by the socket it serves.
    const pid_t agent = listenerOf(world->sshd().userHome() + "/.kestroagent/kestroagent.sock");
    ASSERT_GT(agent, 1);
    ASSERT_TRUE(contains(commandLineOf(agent), "/.kestroagent/kestroagent")) << commandLineOf(agent);
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return !processAlive(agent); }, 10s));
    EXPECT_EQ(session->kestroAgentState(), AgentState::connected()) << "nothing has told the session yet";

    const std::string prefix = "BrowserSession " + session->serverID() + ": ";
    testing::internal::CaptureStdout();
    // What a click on the tile of a stopped backend sends.
    session->sendAgentCommand("START nothing-here\n", "START nothing-here");
    const bool noticed = waitFor([&] { return session->kestroAgentState() != AgentState::connected(); }, 30s);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(noticed) << log;
    EXPECT_EQ(session->kestroAgentState(), AgentState::error("kestroagent stopped running on the server."));
    EXPECT_TRUE(contains(
        log, prefix + "kestroagent did not answer its VERSION query in time: taking it as stopped\n"))
        << log;
    EXPECT_FALSE(agentShownRunning(*session));

    // Run again: built, started and connected anew, and answering.
    session->installAndConnectAgent();
    ASSERT_TRUE(waitFor([&] { return session->kestroAgentState() == AgentState::connected(); }, 60s))
        << session->kestroAgentState().message();
    session->sendAgentCommand("STATUS nothing-here\n", "STATUS nothing-here");
    EXPECT_TRUE(waitFor([&] { return session->backendStatusByIdentifier().contains("nothing-here"); }, 30s));
}
