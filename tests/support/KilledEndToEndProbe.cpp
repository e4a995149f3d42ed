// For TestProgramRunnerTest: an end-to-end test program that is killed mid-test.
// It logs in to its throwaway sshd (the real KestroSSH, the services on a
// private bus), builds and connects the agent, installs and starts a backend
// from a repository on loopback HTTP, and then writes to the file named by
// WENDAR_PROBE_REPORT
//   <test user's name> <its uid> <the backend's port> <the program's temporary folder>
// and waits to be killed.
#include "app/session/BackendRepositorySettings.h"
#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/FreePort.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using State = BrowserSession::AppBackendStatus::State;

TEST(KilledEndToEndProbe, RunsItsAgentAndABackendUntilKilled) {
    const char* report = std::getenv("WENDAR_PROBE_REPORT");
    ASSERT_NE(report, nullptr);
    // Downloads ask GLib's proxy settings: kept in memory, not on the bus.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    TemporaryDirectory served("wendar-served-");
    const int appPort = freeLoopbackPort();
    makeBackendPackage(served.file("repository/v0/web.tar"), "served until killed");
    makeBackendDatabase(served.file("repository/v0/webapps.db"),
                        backendRow("web", "Web", "web.tar", appPort, "'2024-05-01'"));
    LoopbackHttpServer httpServer(served.path());
    ASSERT_TRUE(servesFile(httpServer, "/repository/v0/webapps.db"));
    BackendRepositorySettings::shared().saveRepositoryStrings({httpServer.origin() + "/repository"});

    auto session = world->createSession(world->savedServer(SavedServer::AuthenticationMethod::password),
                                        world->sshd().password());
    auto login = start(session->connect());
    ASSERT_TRUE(finishes(login, 30s));
    ASSERT_FALSE(login->error);
    ASSERT_TRUE(agentConnectedAfterLogin(*session, 60s));
    const auto state = [&]() -> std::optional<State::Case> {
        const auto found = session->backendStatusByIdentifier().find("web");
        if (found == session->backendStatusByIdentifier().end()) {
            return std::nullopt;
        }
        return found->second.state.stateCase();
    };
    ASSERT_TRUE(waitFor([&] { return state() == State::Case::notInstalled; }, 30s));
    session->installBackend("web", false);
    ASSERT_TRUE(waitFor([&] { return state() == State::Case::stopped; }, 30s));
    session->startBackend("web");
    ASSERT_TRUE(waitFor([&] { return state() == State::Case::running && loopbackPortAccepts(appPort); }, 30s));

    const std::string written = std::string(report) + ".new";
    std::ofstream(written) << world->sshd().userName() << " " << ::getpwnam(world->sshd().userName().c_str())->pw_uid
                           << " " << appPort << " " << std::getenv("TMPDIR") << "\n";
    ASSERT_EQ(std::rename(written.c_str(), report), 0);
    for (;;) {
        ::pause();
    }
}
