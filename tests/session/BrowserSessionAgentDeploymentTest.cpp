// Deploying the agent against a scripted SSH client process. The home command,
// the check script and the install script are run for real by a local shell
// that plays the server (its own home folder, the PATH each case chooses);
// outcomes that need a real server (a started agent, the 30 s timeout) are
// answered by the script instead.

#include "tests/session/BrowserSessionAgentTestSupport.h"
#include "tests/support/WaitFor.h"

#include "app/session/ErrorText.h"
#include "app/session/KestroAgentDeploymentError.h"
#include "tests/support/FileContents.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using M = KestroSSHServerMessage;
using C = KestroSSHClientMessage;
using AgentState = BrowserSession::KestroAgentState;
namespace fs = std::filesystem;

namespace {

std::string description(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

void writeExecutable(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// The source tree's copy of the agent, which development builds upload. The
// suite names the tree; __FILE__ is relative when the compiler cache rewrites paths.
std::string sourceTreeAgent() {
    const char* source = std::getenv("WENDAR_SOURCE_DIR");
    if (!source) {
        throw std::runtime_error("WENDAR_SOURCE_DIR is not set: run the test through ctest");
    }
    return fs::canonical(fs::path(source) / "resources" / "kestroagent.cpp").string();
}

class BrowserSessionAgentDeploymentTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryDefaults();
        session = makeAttachedSession(peer, makeSavedServer("example.test", std::string("alice")), "secret");
        session->onKestroAgentStateChanged = [this](const AgentState& state) { announced.push_back(state); };
    }
    void TearDown() override {
        // Tasks of the session may still end after this test: they must not call
        // back into a fixture that is gone.
        session->onKestroAgentStateChanged = nullptr;
        EXPECT_TRUE(endSession(*session, peer)) << "the session kept its socket open";
    }
    std::string line(const std::string& text) const {
        return "BrowserSession " + session->serverID() + ": " + text + "\n";
    }
    void learnSocketPath() {
        auto check = start(session->checkAgentRunning());
        answerCommand(peer, 0, "/home/alice");
        answerCommand(peer, 1);
        ASSERT_TRUE(finishes(check));
    }
    // A rebuild that finds no compiler puts the session into the error state.
    void enterErrorState() {
        session->startAgentAutoUpdate();
        answerCommand(peer, 2);
        ASSERT_TRUE(DispatchQueue::runMainUntil(
            [&] { return session->kestroAgentState().stateCase() == AgentState::Case::error; }, 5s));
        announced.clear();
    }
    bool stateBecomes(const AgentState& state) {
        return DispatchQueue::runMainUntil([&] { return session->kestroAgentState() == state; }, 5s);
    }

    ScriptedKestroSSH peer;
    std::shared_ptr<BrowserSession> session;
    std::vector<AgentState> announced;
};

} // namespace

TEST_F(BrowserSessionAgentDeploymentTest, TheCheckLearnsTheHomeFolderAndWhetherTheAgentRuns) {
    enum class Server { nothing, socketAndAgent, socketOnly, socketWithoutPgrep };
    struct Case {
        const char* name;
        Server server;
        bool running;
    };
    const Case cases[] = {
        {"no agent folder", Server::nothing, false},
        {"socket and a process running the binary", Server::socketAndAgent, true},
        {"socket but no such process", Server::socketOnly, false},
        {"socket on a server without pgrep", Server::socketWithoutPgrep, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServerShell server;
        TemporaryDirectory emptyBin("wendar-empty-bin-");
        std::unique_ptr<ChildProcess> agent;
        if (c.server != Server::nothing) {
            fs::create_directories(server.agentFolder());
            LocalServerShell::createSocketFile(server.agentFolder() + "/kestroagent.sock");
        }
        if (c.server == Server::socketAndAgent) {
            // Any process whose command line holds the binary's path counts.
            fs::copy_file("/bin/sleep", server.agentFolder() + "/kestroagent");
            agent = std::make_unique<ChildProcess>(std::vector<std::string>{server.agentFolder() + "/kestroagent", "60"});
        }
        if (c.server == Server::socketWithoutPgrep) {
            server.path = emptyBin.path();
        }

        std::shared_ptr<Outcome<bool>> check;
        std::string log = capturedLog([&] {
            check = start(session->checkAgentRunning());
            auto home = server.answer(peer);
            EXPECT_EQ(home.request.command, "printf %s \"$HOME\"");
            EXPECT_FALSE(home.request.stdin.has_value());
            auto script = server.answer(peer);
            EXPECT_EQ(script.request.command.rfind("socket_path=\"$HOME/.kestroagent/kestroagent.sock\"\n", 0), 0u);
            EXPECT_EQ(script.request.command.substr(script.request.command.size() - 7), "\nexit 1");
            EXPECT_FALSE(script.request.stdin.has_value());
            ASSERT_TRUE(finishes(check));
        });
        ASSERT_FALSE(check->error) << errorText(check);
        EXPECT_EQ(*check->value, c.running);
        EXPECT_EQ(session->kestroAgentSocketPath(), server.home() + "/.kestroagent/kestroagent.sock");
        EXPECT_TRUE(contains(log, line("remote HOME=" + server.home())));
        EXPECT_TRUE(contains(log, line(std::string("kestroagent already running=") + (c.running ? "true" : "false"))));
    }
}

TEST_F(BrowserSessionAgentDeploymentTest, AHomeFolderThatCannotBeLearnedStopsTheCheck) {
    struct Case {
        int32_t exitStatus;
        std::string output;
    };
    for (const Case& c : {Case{1, "/home/alice"}, Case{0, " \n\t "}, Case{0, ""}}) {
        SCOPED_TRACE(c.output);
        auto check = start(session->checkAgentRunning());
        answerCommand(peer, c.exitStatus, c.output);
        ASSERT_TRUE(finishes(check));
        EXPECT_EQ(errorText(check), "invalidHomeDirectory");
        EXPECT_EQ(description(check->error), "Failed to determine the remote HOME directory.");
        EXPECT_FALSE(session->kestroAgentSocketPath().has_value());
        EXPECT_FALSE(peer.next(30ms).has_value()) << "no check script after a failed home command";
    }
    // A command that could not run at all is passed on as it is.
    auto check = start(session->checkAgentRunning());
    auto request = peer.expect<C::ExecuteCommand>();
    peer.send(M::ExecuteCommandFailure{request.requestId, "channel refused"});
    ASSERT_TRUE(finishes(check));
    EXPECT_EQ(errorText(check), "executionFailed(\"channel refused\")");
}

TEST_F(BrowserSessionAgentDeploymentTest, TheInstallScriptsExitStatusesBecomeTheirErrors) {
    // A PATH of the few tools the script needs, with the compilers each case puts there.
    TemporaryDirectory tools("wendar-tools-");
    for (const char* tool : {"mkdir", "chmod", "cat", "mv", "rm", "sleep", "nohup"}) {
        fs::create_symlink(fs::path("/bin") / tool, tools.file(tool));
    }
    // Never reached by these cases; it must not touch the machine's processes if it were.
    writeExecutable(tools.file("pkill"), "#!/bin/sh\ntouch \"$HOME/pkill-ran\"\n");
    const std::string compilerScript = "#!/bin/sh\necho \"${0##*/} $*\" > \"$HOME/compiler-ran\"\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> compilers; // name, script after the shared head
        std::string error;
        std::string description;
        std::string compilerRan; // the compiler and its arguments, "" when none ran
    };
    const Case cases[] = {
        {"no compiler", {}, "compilerUnavailable", "No g++ or clang++ compiler was found on the remote server.", ""},
        {"clang++ only, with messages",
         {{"clang++", "echo ' note '\nprintf '\\nkestroagent.cpp:1: error: boom\\n' >&2\nexit 1\n"}},
         "buildFailed(\"note\\nkestroagent.cpp:1: error: boom\")",
         "Remote kestroagent build failed: note\nkestroagent.cpp:1: error: boom",
         "clang++ -std=c++17 -O2 -o HOME/.kestroagent/kestroagent.new HOME/.kestroagent/kestroagent.cpp"},
        {"g++ before clang++, silent", {{"g++", "exit 4\n"}, {"clang++", "exit 0\n"}}, "buildFailed(\"\")",
         "Remote kestroagent build failed.",
         "g++ -std=c++17 -O2 -o HOME/.kestroagent/kestroagent.new HOME/.kestroagent/kestroagent.cpp"},
    };
    const std::string source = fileContents(sourceTreeAgent());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServerShell server;
        TemporaryDirectory compilers("wendar-compilers-");
        for (const auto& [name, body] : c.compilers) {
            writeExecutable(compilers.file(name), compilerScript + body);
        }
        server.path = tools.path() + ":" + compilers.path();

        std::shared_ptr<Outcome<void>> install;
        std::string log = capturedLog([&] {
            install = start(session->installAgent());
            auto ran = server.answer(peer);
            EXPECT_EQ(ran.request.command.rfind("set -e\nroot=\"$HOME/.kestroagent\"\n", 0), 0u);
            EXPECT_EQ(ran.request.stdin, bytesOf(source));
            ASSERT_TRUE(finishes(install));
        });
        EXPECT_EQ(errorText(install), c.error);
        EXPECT_EQ(description(install->error), c.description);
        EXPECT_TRUE(contains(log, line("installing kestroagent remotely (" + std::to_string(source.size()) + " bytes)")));

        // The source was stored before the compiler was looked for, in a private folder.
        EXPECT_EQ(fileContents(server.agentFolder() + "/kestroagent.cpp"), source);
        EXPECT_FALSE(fs::exists(server.agentFolder() + "/kestroagent.cpp.tmp"));
        EXPECT_EQ(fs::status(server.agentFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
        std::string ran =
            fs::exists(server.home() + "/compiler-ran") ? fileContents(server.home() + "/compiler-ran") : "";
        std::string expected = c.compilerRan;
        for (size_t at; (at = expected.find("HOME")) != std::string::npos;) {
            expected.replace(at, 4, server.home());
        }
        EXPECT_EQ(ran, expected.empty() ? "" : expected + "\n");
        EXPECT_FALSE(fs::exists(server.home() + "/pkill-ran"));
    }
}

// Logged in as root, a plain pkill by name would end every user's agent.
TEST_F(BrowserSessionAgentDeploymentTest, TheInstallScriptEndsOnlyTheLoginUsersAgents) {
    TemporaryDirectory tools("wendar-tools-");
    for (const char* tool : {"mkdir", "chmod", "cat", "mv", "rm", "cp", "sleep", "nohup", "id"}) {
        fs::create_symlink(fs::path("/usr/bin") / tool, tools.file(tool));
    }
    writeExecutable(tools.file("pkill"), "#!/bin/sh\necho \"$*\" > \"$HOME/pkill-args\"\n");
    // The "compiler" leaves an agent that only creates its socket.
    writeExecutable(tools.file("g++"), "#!/bin/sh\ncp \"$HOME/fake-agent\" \"$4\"\n");
    LocalServerShell server;
    writeExecutable(server.home() + "/fake-agent", R"(#!/bin/sh
exec /usr/bin/python3 -c 'import os, socket; socket.socket(socket.AF_UNIX).bind(os.environ["HOME"] + "/.kestroagent/kestroagent.sock")'
)");
    server.path = tools.path();

    auto install = start(session->installAgent());
    server.answer(peer);
    ASSERT_TRUE(finishes(install));
    EXPECT_FALSE(install->error) << errorText(install);
    EXPECT_EQ(fileContents(server.home() + "/pkill-args"),
              "-u " + std::to_string(getuid()) + " -x kestroagent\n");
}

TEST_F(BrowserSessionAgentDeploymentTest, TheInstallAnswersThatNeedARealServer) {
    struct Case {
        int32_t exitStatus;
        std::string output;
        std::string errorOutput;
        std::string error; // "" for success
    };
    const Case cases[] = {
        {0, "", "", ""},
        {3, "", "Timed out waiting for /home/alice/.kestroagent/kestroagent.sock\n", "waitTimedOut"},
        {2, "", "No g++ or clang++ found in PATH\n", "compilerUnavailable"},
        {1, "  word  ", "\nother\n", "buildFailed(\"word\\nother\")"},
        {1, "", " only\n", "buildFailed(\"only\")"},
        {127, "\n", "", "buildFailed(\"\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitStatus);
        std::shared_ptr<Outcome<void>> install;
        std::string log = capturedLog([&] {
            install = start(session->installAgent());
            answerCommand(peer, c.exitStatus, c.output, c.errorOutput);
            ASSERT_TRUE(finishes(install));
        });
        if (c.error.empty()) {
            EXPECT_FALSE(install->error) << errorText(install);
            EXPECT_TRUE(contains(log, line("kestroagent installed and socket detected")));
        } else {
            EXPECT_EQ(errorText(install), c.error);
            EXPECT_FALSE(contains(log, "socket detected"));
        }
    }
    EXPECT_EQ(description(std::make_exception_ptr(KestroAgentDeploymentError::waitTimedOut())),
              "Timed out waiting for kestroagent to create its socket.");
}

TEST_F(BrowserSessionAgentDeploymentTest, TheUsersInstallShowsConnectedOnlyOnceTheChannelIsOpen) {
    // Nothing is known yet: the request does nothing.
    session->installAndConnectAgent();
    EXPECT_FALSE(peer.next(50ms).has_value());
    EXPECT_TRUE(announced.empty());

    learnSocketPath();
    enterErrorState();

    // A failed build ends in the error state with the error's own text.
    std::string log = capturedLog([&] {
        session->installAndConnectAgent();
        EXPECT_EQ(announced, std::vector<AgentState>{AgentState::installing()});
        session->installAndConnectAgent(); // already installing: nothing more
        answerCommand(peer, 2);
        ASSERT_TRUE(stateBecomes(AgentState::error("No g++ or clang++ compiler was found on the remote server.")));
    });
    EXPECT_TRUE(contains(log, line("kestroagent installation failed: No g++ or clang++ compiler was found on the "
                                   "remote server.")));
    EXPECT_FALSE(peer.next(30ms).has_value()) << "one install script only";

    // From the error state again: build, connect, and only the agent's header makes it connected.
    announced.clear();
    session->installAndConnectAgent();
    answerCommand(peer, 0);
    auto connect = peer.expect<C::ConnectKestroAgent>();
    EXPECT_EQ(connect.path, "/home/alice/.kestroagent/kestroagent.sock");
    peer.send(M::ConnectKestroAgentSuccess{connect.requestId});
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return agentShownRunning(*session); }, 5s));
    ASSERT_TRUE(waitUntilDelivered());
    EXPECT_EQ(session->kestroAgentState(), AgentState::installing());
    sendAgentBytes(peer, versionHeader(2));
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    ASSERT_TRUE(stateBecomes(AgentState::connected()));
    EXPECT_EQ(announced, (std::vector<AgentState>{AgentState::installing(), AgentState::connected()}));

    // Connected: the request does nothing.
    session->installAndConnectAgent();
    EXPECT_FALSE(peer.next(50ms).has_value());
}

TEST_F(BrowserSessionAgentDeploymentTest, OneAutoUpdateAtATimeAndItNeverShowsInstalling) {
    learnSocketPath();
    std::string log = capturedLog([&] {
        session->startAgentAutoUpdate();
        session->startAgentAutoUpdate();
        auto install = peer.expect<C::ExecuteCommand>();
        peer.send(M::ExecuteCommandFailure{install.requestId, "session gone"});
        ASSERT_TRUE(stateBecomes(AgentState::error("session gone")));
    });
    EXPECT_TRUE(contains(log, line("auto-update already in progress, skipping")));
    EXPECT_TRUE(contains(log, line("starting kestroagent auto-update")));
    EXPECT_TRUE(contains(log, line("kestroagent auto-update failed: executionFailed(\"session gone\")")));
    EXPECT_FALSE(peer.next(30ms).has_value()) << "the second request started nothing";

    // Once the first has ended, a new one runs, and succeeds.
    announced.clear();
    log = capturedLog([&] {
        session->startAgentAutoUpdate();
        answerCommand(peer, 0);
        auto connect = peer.expect<C::ConnectKestroAgent>();
        peer.send(M::ConnectKestroAgentSuccess{connect.requestId});
        sendAgentBytes(peer, versionHeader(2));
        EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
        ASSERT_TRUE(stateBecomes(AgentState::connected()));
    });
    EXPECT_TRUE(contains(log, line("kestroagent auto-update completed successfully")));
    EXPECT_EQ(announced, std::vector<AgentState>{AgentState::connected()});
}

// The login finds an agent running, but what answers on its socket is no agent
// of ours: the rebuild that follows owns the agent state until it ends. The
// channel it replaces is neither announced nor timed out, and commands wait
// as during any install.
TEST_F(BrowserSessionAgentDeploymentTest, AnAutoUpdateAfterTheLoginOwnsTheAgentStateUntilItEnds) {
    auto login = start(session->connect());
    auto password = peer.expect<C::InitialPassword>();
    peer.send(M::InitialPasswordSuccess{password.requestId});
    ASSERT_TRUE(finishes(login));
    answerCommand(peer, 0, "/home/alice");
    answerCommand(peer, 0); // the check script: running
    auto connect = peer.expect<C::ConnectKestroAgent>();
    peer.send(M::ConnectKestroAgentSuccess{connect.requestId});
    sendAgentBytes(peer, "HTTP/1.1 400 Bad Request\r\n");
    auto install = peer.expect<C::ExecuteCommand>();
    ASSERT_EQ(install.command.rfind("set -e\n", 0), 0u);

    std::vector<std::string> refusals;
    auto refused = [&](std::exception_ptr error) { refusals.push_back(localizedDescription(error)); };
    std::string log = capturedLog([&] {
        session->sendAgentCommand("START web\n", "START web", refused);
        session->sendAgentCommand("REMOVE web\n", "REMOVE web", refused);
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return refusals.size() == 2; }, 5s));
        // Past the time in which a channel's header must come: the rebuild is still running.
        EXPECT_FALSE(DispatchQueue::runMainUntil(
            [&] { return session->kestroAgentState().stateCase() == AgentState::Case::error; }, 17s))
            << session->kestroAgentState().message();
        session->installAndConnectAgent();
        EXPECT_FALSE(peer.next(50ms).has_value()) << "no second install beside the rebuild";
    });
    EXPECT_EQ(refusals, std::vector<std::string>(2, "kestroagent installation is in progress."));
    EXPECT_FALSE(contains(log, "sent no protocol header"));
    EXPECT_TRUE(announced.empty());

    // The rebuild ends: its own channel's header makes the agent connected, and commands go out.
    peer.send(M::ExecuteCommandSuccess{install.requestId, 0, {}, {}});
    auto reconnect = peer.expect<C::ConnectKestroAgent>();
    peer.send(M::ConnectKestroAgentSuccess{reconnect.requestId});
    sendAgentBytes(peer, versionHeader(2));
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    ASSERT_TRUE(stateBecomes(AgentState::connected()));
    EXPECT_EQ(announced, std::vector<AgentState>{AgentState::connected()});
    session->sendAgentCommand("START web\n", "START web", refused);
    EXPECT_EQ(nextAgentLine(peer), "START web\n");
    EXPECT_EQ(refusals.size(), 2u);
}

// A rebuild keeps the state it found, so the start page still offers to run the
// agent while it builds: the user's install waits it out in every such state,
// or two install scripts would build the same binary on the server at once.
TEST(BrowserSessionAgentDeploymentRebuildTest, TheUsersInstallStartsNoSecondBuildBesideARebuild) {
    useTemporaryDefaults();
    struct Case {
        const char* name;
        std::function<void(ScriptedKestroSSH&, BrowserSession&)> reach;
        AgentState state;
    };
    const std::string noCompiler = "No g++ or clang++ compiler was found on the remote server.";
    const Case cases[] = {
        {"not installed, as the login found it",
         [](ScriptedKestroSSH& peer, BrowserSession& session) {
             auto login = start(session.connect());
             auto password = peer.expect<C::InitialPassword>();
             peer.send(M::InitialPasswordSuccess{password.requestId});
             ASSERT_TRUE(finishes(login));
             answerCommand(peer, 0, "/home/alice");
             answerCommand(peer, 1); // the check script: not running
         },
         AgentState::notInstalled()},
        {"error, after a failed rebuild",
         [](ScriptedKestroSSH& peer, BrowserSession& session) {
             auto check = start(session.checkAgentRunning());
             answerCommand(peer, 0, "/home/alice");
             answerCommand(peer, 1);
             ASSERT_TRUE(finishes(check));
             session.startAgentAutoUpdate();
             answerCommand(peer, 2);
         },
         AgentState::error(noCompiler)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedKestroSSH peer;
        auto session =
            makeAttachedSession(peer, makeSavedServer("example.test", std::string("alice")), "secret");
        c.reach(peer, *session);
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return session->kestroAgentState() == c.state; }, 5s));
        // The previous rebuild's flag clears in a turn of its own.
        runPendingEvents();
        std::vector<AgentState> announced;
        session->onKestroAgentStateChanged = [&](const AgentState& state) { announced.push_back(state); };

        session->startAgentAutoUpdate();
        auto rebuild = peer.expect<C::ExecuteCommand>(); // its install script, left running
        ASSERT_EQ(rebuild.command.rfind("set -e\n", 0), 0u);
        std::string log = capturedLog([&] {
            session->installAndConnectAgent();
            EXPECT_FALSE(peer.next(100ms).has_value()) << "no second install beside the rebuild";
        });
        EXPECT_EQ(session->kestroAgentState(), c.state);
        EXPECT_TRUE(announced.empty());
        EXPECT_TRUE(contains(log, "BrowserSession " + session->serverID() +
                                      ": kestroagent rebuild already in progress, not installing again\n"))
            << log;

        // Once the rebuild has ended, the user's install runs.
        peer.send(M::ExecuteCommandSuccess{rebuild.requestId, 2, {}, {}});
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return !announced.empty(); }, 5s));
        EXPECT_EQ(announced, std::vector<AgentState>{AgentState::error(noCompiler)});
        session->installAndConnectAgent();
        EXPECT_EQ(session->kestroAgentState(), AgentState::installing());
        auto install = peer.expect<C::ExecuteCommand>();
        EXPECT_EQ(install.command, rebuild.command);
        session->onKestroAgentStateChanged = nullptr;
        EXPECT_TRUE(endSession(*session, peer)) << "the session kept its socket open";
    }
}

TEST_F(BrowserSessionAgentDeploymentTest, TheNewerProtocolAlertGoesToOneWindowOfTheSession) {
    struct Case {
        const char* name;
        std::vector<bool> keyWindows; // one entry per live window
        int alerted;                  // index of the window that shows the alert, -1 for none
    };
    const Case cases[] = {
        {"the key window", {false, true, false}, 1},
        {"no key window: the first", {false, false}, 0},
        {"no window", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedKestroSSH otherPeer;
        auto other = makeAttachedSession(otherPeer, makeSavedServer("new.test"));
        // A window that has gone away is passed over.
        other->addWindowController(std::make_shared<RecordingSessionWindow>());
        std::vector<std::shared_ptr<RecordingSessionWindow>> windows;
        for (bool key : c.keyWindows) {
            windows.push_back(std::make_shared<RecordingSessionWindow>());
            windows.back()->key = key;
            other->addWindowController(windows.back());
        }
        sendAgentBytes(otherPeer, versionHeader(2) + "STATE web RUN");
        nextAgentLine(otherPeer);
        auto connect = start(other->requestKestroAgentConnection("/home/x/.kestroagent/kestroagent.sock"));
        auto request = otherPeer.expect<C::ConnectKestroAgent>();
        otherPeer.send(M::ConnectKestroAgentSuccess{request.requestId});
        ASSERT_TRUE(finishes(connect));
        sendAgentBytes(otherPeer, versionHeader(7) + "rest");
        ASSERT_TRUE(waitUntilDelivered());
        for (size_t index = 0; index < windows.size(); ++index) {
            auto expected = int(index) == c.alerted ? std::vector<std::pair<uint32_t, uint32_t>>{{7, 2}}
                                                    : std::vector<std::pair<uint32_t, uint32_t>>{};
            EXPECT_EQ(windows[index]->updateRequiredAlerts, expected) << "window " << index;
        }
        // The protocol state is reset in every case.
        EXPECT_FALSE(agentShownRunning(*other));
        EXPECT_TRUE(endSession(*other, otherPeer)) << "the session kept its socket open";
    }
}

TEST_F(BrowserSessionAgentDeploymentTest, EveryWindowHearsTheAgentStateUntilItGoes) {
    auto first = std::make_shared<RecordingSessionWindow>();
    auto second = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(first);
    session->addWindowController(second);
    enterErrorState();
    ASSERT_FALSE(first->agentStates.empty());
    EXPECT_EQ(first->agentStates.back().stateCase(), AgentState::Case::error);
    EXPECT_EQ(second->agentStates, first->agentStates);
    const size_t heardBefore = first->agentStates.size();

    // One tab closes; the other still hears every change, and so does the
    // session's own observer.
    EXPECT_FALSE(session->removeWindowController(first));
    session->installAndConnectAgent();
    ASSERT_TRUE(stateBecomes(AgentState::installing()));
    EXPECT_EQ(first->agentStates.size(), heardBefore);
    ASSERT_EQ(second->agentStates.size(), heardBefore + 1);
    EXPECT_EQ(second->agentStates.back(), AgentState::installing());
    EXPECT_EQ(announced, std::vector<AgentState>{AgentState::installing()});
}

TEST_F(BrowserSessionAgentDeploymentTest, TheAgentSourceIsTheInstalledResourceOnly) {
    // The build tree is laid out as an installation: <prefix>/bin/<program> and
    // <prefix>/share/wendar/resources/, which holds a copy of the source tree's agent.
    const fs::path installed =
        (fs::read_symlink("/proc/self/exe").parent_path() / ".." / "share" / "wendar" / "resources" / "kestroagent.cpp")
            .lexically_normal();
    ASSERT_TRUE(BrowserSession::agentSourceURL().has_value());
    EXPECT_EQ(fs::canonical(BrowserSession::agentSourceURL()->path()), fs::canonical(installed));
    EXPECT_EQ(fileContents(installed.string()), fileContents(sourceTreeAgent()));

    // A file of that name in the current folder is never picked up.
    TemporaryDirectory folder("wendar-cwd-");
    fs::create_directories(folder.file("server"));
    std::ofstream(folder.file("server/kestroagent.cpp")) << "int main() { return 1; }\n";
    std::ofstream(folder.file("kestroagent.cpp")) << "int main() { return 1; }\n";
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    auto found = BrowserSession::agentSourceURL();
    fs::current_path(previous);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(fs::canonical(found->path()), fs::canonical(installed));
}
