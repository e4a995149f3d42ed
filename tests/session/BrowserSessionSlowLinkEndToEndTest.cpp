// A backend installed over a slow link: the whole program runs in a network
// namespace of its own whose loopback carries 1 Mbit/s (in-own-slow-loopback.sh),
// so the package, handed to the real KestroSSH at once, takes the agent half a
// minute to take in. A status asked meanwhile waits behind it, and the agent,
// alive and reading all along, must not be taken for stopped.

#include "app/session/BackendRepositorySettings.h"
#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/CapturedStandardOutput.h"
#include "tests/support/FileContents.h"
#include "tests/support/FreePort.h"
#include "tests/support/SlowLoopback.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using AgentState = BrowserSession::KestroAgentState;
using State = BrowserSession::AppBackendStatus::State;

TEST(SlowLinkEndToEndTest, AnInstallOnASlowLinkEndsInstalledWithTheAgentConnectedAndNotRebuilt) {
    if (auto missing = slowLoopbackMissing()) {
        GTEST_SKIP() << "The slow link cannot be made: " << *missing;
    }
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // A local package of 4 MiB that no compression shrinks, read by the processes service.
    ScopedLocalRepository local;
    {
        TemporaryDirectory source("wendar-slow-package-");
        writeTextFile(source.file("page.in"), "hello over a slow link\n");
        ASSERT_EQ(
            std::system(("head -c 4194304 /dev/urandom > '" + source.file("bulk.bin") + "' && tar -C '" +
                         source.path() + "' -cf '" + local.base() + "/slow.tar' page.in bulk.bin")
                            .c_str()),
            0);
    }
    makeBackendDatabase(local.base() + "/webapps.db",
                        backendRow("slow", "Slow", "slow.tar", freeLoopbackPort(), "1700000000"));
    BackendRepositorySettings::shared().setLocalBackendsEnabled(true);
    BackendRepositorySettings::shared().saveRepositoryStrings({local.path()});

    auto session = world->createSession(world->savedServer(SavedServer::AuthenticationMethod::password),
                                        world->sshd().password());
    const pid_t kestrossh = session->kestroSSHProcessID();
    auto login = start(session->connect());
    ASSERT_TRUE(finishes(login, 120s));
    ASSERT_FALSE(login->error);
    ASSERT_TRUE(agentConnectedAfterLogin(*session, 180s)) << session->kestroAgentState().message();
    const std::string slow = "slow.L" + BackendCatalogue::localBackendUUID().substr(0, 8);
    auto stateOf = [&]() -> std::optional<State> {
        auto found = session->backendStatusByIdentifier().find(slow);
        return found == session->backendStatusByIdentifier().end() ? std::nullopt
                                                                   : std::optional(found->second.state);
    };
    ASSERT_TRUE(waitFor([&] { return stateOf() == State::notInstalled(); }, 120s));

    std::vector<AgentState> announced;
    session->onKestroAgentStateChanged = [&announced](const AgentState& state) {
        announced.push_back(state);
    };
    std::optional<std::string> log;
    {
        CapturedStandardOutput output;
        const std::string prefix = "BrowserSession " + session->serverID() + ": ";
        session->installBackend(slow, false);
        // Handed over to KestroSSH; then the start page asks, as it does when shown.
        ASSERT_TRUE(waitFor(
            [&] { return output.contains(prefix + "sent kestroagent command INSTALL " + slow); }, 120s))
            << output.text();
        idleFor(500ms);
        session->refreshBackendStatus(slow);
        waitFor([&] { return stateOf() == State::stopped() || stateOf()->stateCase() == State::Case::error; },
                300s);
        // Long enough for a verdict on a status that the agent answered late.
        idleFor(6s);
        log = output.text();
    }
    EXPECT_EQ(stateOf(), State::stopped()) << *log;
    EXPECT_EQ(session->kestroAgentState(), AgentState::connected()) << *log;
    EXPECT_TRUE(announced.empty()) << announced.front().message();
    EXPECT_EQ(log->find("kestroagent did not answer its VERSION query in time"), std::string::npos) << *log;
    EXPECT_EQ(log->find("starting kestroagent auto-update"), std::string::npos) << *log;

    session->tearDown(false);
    EXPECT_TRUE(DispatchQueue::runMainUntil([kestrossh] { return kill(kestrossh, 0) != 0; }, 30s));
}
