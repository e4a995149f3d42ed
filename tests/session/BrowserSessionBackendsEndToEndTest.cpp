// Backends for real: a logged-in session (services on a private bus, the real
// KestroSSH, a throwaway sshd on loopback) with the agent built on the server,
// a remote repository served over loopback HTTP and a local repository folder
// read by the processes service. Each repository holds a webapps.db made with
// the sqlite3 tool and a package: a tar of a tiny HTTP server with a build step.

#include "platform/net/HTTPClient.h"
#include "app/session/BackendRepositorySettings.h"
#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/FreePort.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TextContains.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;
using AgentState = BrowserSession::KestroAgentState;
using State = BrowserSession::AppBackendStatus::State;

namespace {

// Runs a fixture-building shell command and fails on a nonzero exit status, naming the command. An
// ASSERT in a void helper returns only from the helper, so the calling test body carries on after
// a failure here.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Fetches the root page of a loopback port and blocks on the main queue until the answer arrives.
// An HTTP error status or a refused connection comes back as an exception, which is why the
// install loop below catches around it.
std::string fetchText(int32_t localPort) {
    auto body = blockOn(HTTPClient::fetch(*URL::parse("http://127.0.0.1:" + std::to_string(localPort) + "/"), 1 << 20));
    return std::string(body.begin(), body.end());
}

// Each case starts the session itself and assigns it to the member, then reads states, forwards
// and the captured log through these helpers. TearDown closes a capture left open and ends the
// session's KestroSSH process.
class BackendsEndToEndTest : public ::testing::Test {
protected:
    // The value is overwritten (last argument 1) even if the environment already names a backend,
    // and it is set before any session or download exists.
    void SetUp() override {
        // Downloads ask GLib's proxy settings; kept in memory here, they take no
        // connection to the private bus whose end at the end of the program would
        // end the program with it.
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }
    void TearDown() override {
        // The flag is still set only when a case left through a failed ASSERT between captureLog
        // and capturedLog. Calling capturedLog here also ends the gtest capture, so a later case
        // can open its own.
        if (capturingLog_) {
            // A failure while the log was captured went into it: show both.
            std::fprintf(stderr, "%s", capturedLog().c_str());
        }
        if (session) {
            // The process ID is read before the teardown so that the wait below can watch that
            // exact process end.
            pid_t pid = session->kestroSSHProcessID();
            session->tearDown(false);
            // Signal 0 delivers nothing and only checks that the process exists, so a nonzero
            // return means it is gone. EXPECT rather than ASSERT lets TearDown finish even when
            // the 10-second wait runs out.
            EXPECT_TRUE(DispatchQueue::runMainUntil([pid] { return kill(pid, 0) != 0; }, 10s));
        }
    }
    // Returns nullopt when no status row exists for the identifier, for example before the
    // catalogue loads. Comparing an empty optional with a State is false, so the direct
    // comparisons below simply fail instead of throwing.
    std::optional<State> stateOf(const std::string& identifier) const {
        auto found = session->backendStatusByIdentifier().find(identifier);
        if (found == session->backendStatusByIdentifier().end()) {
            return std::nullopt;
        }
        return found->second.state;
    }
    // Compares only the case, not its payload: running with any pid, or error with any message,
    // matches. It polls through waitFor until the limit, 30 seconds by default.
    bool reaches(const std::string& identifier, State::Case wanted, std::chrono::milliseconds limit = 30s) {
        return waitFor([&] {
            auto state = stateOf(identifier);
            return state && state->stateCase() == wanted;
        }, limit);
    }
    // Looks up the forward by the remote endpoint with host "localhost", as backends announce
    // their ports. nullopt means no forward exists, as after a stop.
    std::optional<int32_t> localPortOf(int32_t remotePort) const {
        auto found = session->portMappings().find(BrowserSession::RemoteEndpoint{"localhost", remotePort});
        if (found == session->portMappings().end()) {
            return std::nullopt;
        }
        return found->second;
    }

    // Every capture opened here must be closed by capturedLog; the flag records that one is open,
    // so TearDown can close it.
    void captureLog() {
        testing::internal::CaptureStdout();
        capturingLog_ = true;
    }
    // Returns all stdout since captureLog and clears the flag. Each case calls it exactly once,
    // after it has opened a capture.
    std::string capturedLog() {
        capturingLog_ = false;
        return testing::internal::GetCapturedStdout();
    }

    std::shared_ptr<BrowserSession> session;

private:
    // True only between captureLog and capturedLog.
    bool capturingLog_ = false;
};

} // namespace

// One session goes through the whole life of two backends: the catalogue loads, one remote and one
// local backend are installed and started, the logs are followed across an agent rebuild, the
// remote one is updated, and both are stopped and removed. All of it happens while stdout is
// captured for the checks at the end.
TEST_F(BackendsEndToEndTest, RepositoriesInstallRunLogUpdateAndRemove) {
    // The remote repository, one that answers 404 and one whose database lacks a column.
    TemporaryDirectory served("wendar-served-");
    // Two separate free ports, so the remote and the local app never compete for the same
    // listening port on the server.
    const int remoteAppPort = freeLoopbackPort();
    const int localAppPort = freeLoopbackPort();
    makeBackendPackage(served.file("remote/v0/web.tar"), "hello from the remote repository");
    // Of these three rows only "web" may survive: "bad;id" has a semicolon in its identifier and
    // "multi" has a newline in its run command. The wait for exactly two definitions and the check
    // for "Skipping unsafe backend definition" below both rely on that.
    makeBackendDatabase(served.file("remote/v0/webapps.db"),
                 backendRow("web", "Remote Web", "web.tar", remoteAppPort, "'2024-05-01'") +
                     backendRow("bad;id", "Unsafe", "web.tar", remoteAppPort, "0") +
                     "INSERT INTO webapps VALUES ('multi', 'Two lines', '', '1', 'web.tar', 'run' || char(10) || "
                     "'rm -rf x', 0);\n");
    // This database has tables but lacks the display_name column, so loading it fails with the "no
    // such column" text checked in the log.
    std::filesystem::create_directories(served.file("broken/v0"));
    run("sqlite3 '" + served.file("broken/v0/webapps.db") +
        "' 'CREATE TABLE webapps (identifier TEXT); CREATE TABLE webapp_build_commands (webapp_identifier TEXT);'");
    // No "missing" folder is ever written under served, so that repository answers 404.
    LoopbackHttpServer httpServer(served.path());
    const std::string& origin = httpServer.origin();
    ASSERT_TRUE(servesFile(httpServer, "/remote/v0/webapps.db"));

    // The local repository.
    ScopedLocalRepository local;
    makeBackendPackage(local.base() + "/notes.tar", "hello from the local repository");
    makeBackendDatabase(local.base() + "/webapps.db", backendRow("notes", "Local Notes", "notes.tar", localAppPort, "1700000000"));

    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.setLocalBackendsEnabled(true);
    // Four repositories in this order. The local one counts only because the switch was turned on
    // just above.
    settings.saveRepositoryStrings({origin + "/remote", origin + "/missing", origin + "/broken", local.path()});

    // Capture starts before the session exists, so login, catalogue loads and every agent command
    // sent later all land in the log checked at the end.
    captureLog();
    session = world->createSession(world->savedServer(Method::password), world->sshd().password());
    auto login = start(session->connect());
    ASSERT_TRUE(finishes(login, 30s));
    ASSERT_FALSE(login->error);
    // A fresh server has no agent, so login ends in notInstalled; installAndConnectAgent then
    // builds it there. The next wait also accepts the error case so that a failed build stops the
    // wait at once, and the following assert shows the log.
    ASSERT_TRUE(waitFor([&] { return session->kestroAgentState() == AgentState::notInstalled(); }, 30s));
    session->installAndConnectAgent();
    ASSERT_TRUE(waitFor([&] {
        return session->kestroAgentState() == AgentState::connected() ||
               session->kestroAgentState().stateCase() == AgentState::Case::error;
    }, 30s));
    // The log is streamed on failure, and capturedLog also closes the capture before TearDown
    // runs.
    ASSERT_EQ(session->kestroAgentState(), AgentState::connected()) << capturedLog();

    // Both catalogues, one status per safe definition, real states from the agent.
    const std::string notes = "notes.L" + BackendCatalogue::localBackendUUID().substr(0, 8);
    ASSERT_TRUE(waitFor([&] {
        return session->backendDefinitionsLoaded() && session->backendDefinitions().size() == 2;
    }, 30s));
    EXPECT_TRUE(session->backendDefinitions().contains("web"));
    EXPECT_TRUE(session->backendDefinitions().contains(notes));
    EXPECT_EQ(session->backendDefinitions().at("web").packageURL.absoluteString(), origin + "/remote/v0/web.tar");
    EXPECT_EQ(session->backendDefinitions().at("web").buildCommands,
              (std::vector<std::string>{"mkdir -p www", "cp page.in www/index.html"}));
    // Exactly one status per surviving definition: "web" and the local "notes".
    EXPECT_EQ(session->backendStatusByIdentifier().size(), 2u);
    EXPECT_TRUE(reaches("web", State::Case::notInstalled, 30s));
    EXPECT_TRUE(reaches(notes, State::Case::notInstalled, 30s));

    // Install from each repository, then start: the announced port is forwarded
    // and a real HTTP client reaches the app through it.
    for (const auto& [identifierValue, portValue, greeting] :
         {std::tuple{std::string("web"), remoteAppPort, "hello from the remote repository"},
          std::tuple{notes, localAppPort, "hello from the local repository"}}) {
        // The tuple's parts are copied into plain locals so that the lambdas below capture
        // ordinary variables.
        const std::string identifier = identifierValue;
        const int port = portValue;
        SCOPED_TRACE(identifier);
        // Installing switches the status to installing synchronously, as the check right after
        // shows. The build then ends in stopped, and a start must reach running before the
        // announced port shows up as a forward.
        session->installBackend(identifier, false);
        EXPECT_EQ(stateOf(identifier), State::installing());
        ASSERT_TRUE(reaches(identifier, State::Case::stopped, 30s));
        session->startBackend(identifier);
        ASSERT_TRUE(reaches(identifier, State::Case::running));
        ASSERT_TRUE(waitFor([&] { return localPortOf(port).has_value(); }, 30s));
        EXPECT_EQ(fetchText(*localPortOf(port)), std::string(greeting) + "\n");
        // The port map also works backwards: the remote endpoint names the backend that announced
        // it.
        EXPECT_EQ(session->backendIdentifier(BrowserSession::RemoteEndpoint{"localhost", port}), identifier);
        ASSERT_EQ(session->hostedAppsByBackend().at(identifier).size(), 1u);
        // The announced app gets a generated name made from its port, for example "App on port
        // 18555".
        EXPECT_EQ(session->hostedAppsByBackend().at(identifier)[0].name, "App on port " + std::to_string(port));
    }

    // Logs: LOGS, then LOGS_APPEND as the server logs a request.
    session->subscribeToBackendLogs("page-1", "web");
    // A second page subscribes to the same backend. Both pages share one log stream, which is why
    // the unsubscribe checks below count a single LOG_UNSUBSCRIBE.
    session->subscribeToBackendLogs("page-2", "web");
    ASSERT_TRUE(waitFor([&] {
        auto snapshot = session->backendLogSnapshots().find("web");
        return snapshot != session->backendLogSnapshots().end() && !snapshot->second.isLoading &&
               contains(snapshot->second.contents, "serving");
    }, 30s));
    // A request to the app, whose request line "GET / " must then arrive in the snapshot through
    // LOGS_APPEND.
    fetchText(*localPortOf(remoteAppPort));
    EXPECT_TRUE(waitFor([&] { return contains(session->backendLogSnapshots().at("web").contents, "GET / "); }, 30s));

    // A new agent channel (the agent rebuilt and restarted): the log streams again.
    // The update ends by announcing the agent connected again.
    auto announcedConnected = std::make_shared<int>(0);
    // The counter lives in a shared_ptr captured by value, because the session keeps the callback
    // after this scope ends. Each announcement of connected adds 1.
    session->onKestroAgentStateChanged = [announcedConnected](const AgentState& state) {
        *announcedConnected += state == AgentState::connected() ? 1 : 0;
    };
    // The rebuild first shows the agent as not running, then connects again. Waiting for exactly
    // one announcement of connected proves the update ends with a single one.
    session->startAgentAutoUpdate();
    ASSERT_TRUE(waitFor([&] { return !agentShownRunning(*session); }, 10s));
    ASSERT_TRUE(waitFor([&] { return *announcedConnected == 1; }, 30s));
    ASSERT_EQ(session->kestroAgentState(), AgentState::connected());
    // After the new channel the snapshot reloads, so the wait until it stops loading shows that
    // the subscription was made again.
    ASSERT_TRUE(waitFor([&] { return !session->backendLogSnapshots().at("web").isLoading; }, 30s));
    // The size before the new request, so growth caused by "/again" can be told apart from old
    // contents.
    const size_t before = session->backendLogSnapshots().at("web").contents.size();
    ASSERT_TRUE(waitFor([&] { return localPortOf(remoteAppPort).has_value(); }, 30s));
    // The package serves no "/again", so the fetch throws an HTTPError. The request still reaches
    // the app's log, and that is all the check needs.
    try {
        blockOn(HTTPClient::fetch(
            *URL::parse("http://127.0.0.1:" + std::to_string(*localPortOf(remoteAppPort)) + "/again"), 1 << 20));
    } catch (const HTTPError&) {
        // A 404 page: the request is what the log must show.
    }
    EXPECT_TRUE(waitFor([&] {
        const std::string& contents = session->backendLogSnapshots().at("web").contents;
        return contents.size() > before && contains(contents, "/again");
    }, 30s));
    // Only the last page leaving stops the stream (one LOG_UNSUBSCRIBE in the log below).
    session->subscribeToBackendLogs("page-1", std::nullopt);
    // Only this second unsubscribe leaves no page on "web", so only now is LOG_UNSUBSCRIBE sent.
    session->subscribeToBackendLogs("page-2", std::nullopt);

    // A newer repository copy marks the status; updating reinstalls it.
    makeBackendDatabase(served.file("remote/v0/webapps.db"), backendRow("web", "Remote Web", "web.tar", remoteAppPort, "'2025-01-01'"));
    // Reloads the catalogues after the remote database was rewritten with a later timestamp. The
    // status then shows the repository copy as newer while the installed copy keeps its old
    // timestamp.
    session->reloadBackendRepositories(std::nullopt, false);
    // The local repository timestamp, in milliseconds, that the status must show for the rewritten
    // row after the reload.
    const int64_t newer = 1735689600000;
    ASSERT_TRUE(waitFor([&] {
        return session->backendStatusByIdentifier().at("web").localRepositoryTimestampMillis == newer;
    }, 30s));
    EXPECT_NE(session->backendStatusByIdentifier().at("web").remoteRepositoryTimestampMillis, newer);
    // Updating reinstalls from the repository, and the agent then reports the new timestamp as the
    // installed one.
    session->updateBackend("web");
    ASSERT_TRUE(waitFor([&] {
        return session->backendStatusByIdentifier().at("web").remoteRepositoryTimestampMillis == newer;
    }, 30s));
    // "web" was running before the update, so after the reinstall it must be running again.
    EXPECT_TRUE(reaches("web", State::Case::running)) << "the running backend is started again";

    // Stop ends the forward; remove returns to not installed.
    ASSERT_TRUE(waitFor([&] { return localPortOf(remoteAppPort).has_value(); }, 30s));
    // A stop must end the forward and also drop the backend's announced apps.
    session->stopBackend("web");
    ASSERT_TRUE(reaches("web", State::Case::stopped));
    EXPECT_TRUE(waitFor([&] { return !localPortOf(remoteAppPort).has_value(); }, 30s));
    EXPECT_FALSE(session->hostedAppsByBackend().contains("web"));
    session->removeBackend("web");
    EXPECT_TRUE(reaches("web", State::Case::notInstalled));
    session->removeBackend(notes);
    EXPECT_TRUE(reaches(notes, State::Case::notInstalled));

    // Closes the capture so TearDown does not print it again.
    const std::string log = capturedLog();
    const std::string prefix = "BrowserSession " + session->serverID() + ": ";
    const std::string unsubscribed = prefix + "sent kestroagent command LOG_UNSUBSCRIBE web\n";
    EXPECT_NE(log.find(unsubscribed), std::string::npos);
    // A second search starting one past the first match must find nothing, so the unsubscribe line
    // appears exactly once.
    EXPECT_EQ(log.find(unsubscribed, log.find(unsubscribed) + 1), std::string::npos);
    for (const std::string& expected : std::vector<std::string>{
             "Skipping unsafe backend definition in repository " + origin + "/remote",
             "Failed to load backend repository at " + origin + "/missing/v0/webapps.db: " +
                 "The server answered with HTTP status 404",
             "Failed to load backend repository at " + origin + "/broken/v0/webapps.db: no such column: display_name",
             "sent kestroagent command LOG_UNSUBSCRIBE web",
         }) {
        // Each expected line carries the session's prefix. On failure the expected text and the
        // whole log are printed.
        EXPECT_TRUE(contains(log, prefix + expected)) << expected << "\n" << log;
    }
    // Nothing of the skipped definitions reached the server.
    EXPECT_EQ(world->sshd().runAsUser("ls -A \"$HOME/.kestroagent/backends\" | grep -v -x -e web -e '" + notes +
                                      "' || true"),
              "");
}

// One large package installs through the agent while an unrelated forward keeps answering, and an
// oversized package fails only its own install.
TEST_F(BackendsEndToEndTest, ALargePackageInstallsWhileAForwardKeepsServingAndAnOversizedOneFailsAlone) {
    // A local backend whose package holds 300 MiB besides its page, and one whose
    // package (a sparse file) is one byte over the limit.
    ScopedLocalRepository local;
    // Both rows use the same port. Neither backend is ever started, so they never compete for it.
    const int appPort = freeLoopbackPort();
    {
        // The source folder lives only inside this block, so it is deleted once the tar is
        // written. head writes 314572800 zero bytes, the size checked on the server later.
        TemporaryDirectory source("wendar-large-package-");
        writeTextFile(source.file("page.in"), "hello from a large package\n");
        run("head -c 314572800 /dev/zero > '" + source.file("bulk.bin") + "'");
        run("tar -C '" + source.path() + "' -cf '" + local.base() + "/large.tar' page.in bulk.bin");
    }
    std::ofstream(local.base() + "/huge.tar").close();
    // Growing an empty file with resize_file leaves it sparse, so a package one byte over
    // maximumPackageBytes takes almost no disk space.
    std::filesystem::resize_file(local.base() + "/huge.tar", BrowserSession::maximumPackageBytes + 1);
    makeBackendDatabase(local.base() + "/webapps.db",
                        backendRow("large", "Large", "large.tar", appPort, "1700000000") +
                            backendRow("huge", "Huge", "huge.tar", appPort, "1700000000"));
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.setLocalBackendsEnabled(true);
    settings.saveRepositoryStrings({local.path()});

    session = world->createSession(world->savedServer(Method::password), world->sshd().password());
    auto login = start(session->connect());
    ASSERT_TRUE(finishes(login, 60s));
    ASSERT_FALSE(login->error);
    // On failure the agent state's message is printed.
    ASSERT_TRUE(agentConnectedAfterLogin(*session, 120s)) << session->kestroAgentState().message();
    const std::string suffix = ".L" + BackendCatalogue::localBackendUUID().substr(0, 8);
    const std::string large = "large" + suffix;
    const std::string huge = "huge" + suffix;
    ASSERT_TRUE(reaches(large, State::Case::notInstalled, 60s));
    ASSERT_TRUE(reaches(huge, State::Case::notInstalled, 60s));

    // A forward to a web server of the server's machine, serving before the install.
    TemporaryDirectory served("wendar-forwarded-");
    writeTextFile(served.file("index.html"), "forwarded\n");
    LoopbackHttpServer page(served.path());
    ASSERT_TRUE(servesFile(page, "/index.html"));
    const int remotePort = std::stoi(page.origin().substr(page.origin().rfind(':') + 1));
    auto forward = start(session->setupPortForwarding({"localhost", remotePort}, std::nullopt));
    ASSERT_TRUE(finishes(forward, 60s));
    ASSERT_FALSE(forward->error);
    // The local port the session opened for the forward; every fetch below goes through it.
    const int32_t forwardPort = forward->value->localPort;
    ASSERT_EQ(fetchText(forwardPort), "forwarded\n");

    // The oversized package fails its own install with a clear error; nothing else ends.
    captureLog();
    session->installBackend(huge, false);
    // The result of this wait is ignored; the EXPECT below reports the state whether or not the
    // error case was reached.
    reaches(huge, State::Case::error, 60s);
    EXPECT_EQ(stateOf(huge), State::error("The package is larger than 1073741824 bytes"));
    // The failed install must not cost the connection to the agent.
    EXPECT_EQ(session->kestroAgentState(), AgentState::connected());

    // The large one goes through the agent while the forward answers all along.
    session->installBackend(large, false);
    // Counts answers that arrived while the install ran. The loop ends when the state leaves
    // installing, when 240 seconds pass, or at the first wrong answer.
    int answeredDuringInstall = 0;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (stateOf(large) == State::installing() && std::chrono::steady_clock::now() < deadline) {
        std::string answer;
        try {
            // Any failure is turned into its message text, so the EXPECT below shows what went
            // wrong instead of the exception ending the case.
            answer = fetchText(forwardPort);
        } catch (const std::exception& error) {
            answer = error.what();
        }
        EXPECT_EQ(answer, "forwarded\n");
        if (answer != "forwarded\n") {
            break;
        }
        ++answeredDuringInstall;
        // Pauses up to 100 ms between fetches, returning early once the state changes; the result
        // is deliberately ignored.
        waitFor([&] { return stateOf(large) != State::installing(); }, 100ms);
    }
    // The capture is closed before the ASSERT, so a failure can print the log and TearDown does
    // not print it a second time.
    const std::string log = capturedLog();
    ASSERT_EQ(stateOf(large), State::stopped()) << log;
    // At least one answer during the install shows the forward kept serving while the package went
    // through.
    EXPECT_GT(answeredDuringInstall, 0);
    EXPECT_EQ(session->kestroAgentState(), AgentState::connected());
    EXPECT_TRUE(agentShownRunning(*session));
    EXPECT_EQ(fetchText(forwardPort), "forwarded\n");
    // The file on the server must have exactly the size written by head.
    EXPECT_EQ(world->sshd().runAsUser("stat -c %s \"$HOME/.kestroagent/backends/" + large + "/app/bulk.bin\""),
              "314572800\n");
    session->removeBackend(large);
    EXPECT_TRUE(reaches(large, State::Case::notInstalled));
    EXPECT_TRUE(contains(log, "BrowserSession " + session->serverID() + ": Backend install failed for " + huge));
    // No socket loss was logged, so neither install broke the KestroSSH connection.
    EXPECT_FALSE(contains(log, "KestroSSH socket closed")) << log;
}

// The sections and the flat list built from two remote repositories and a local folder, with the
// local switch on and then off.
TEST_F(BackendsEndToEndTest, SectionsAndListsOfTwoRepositoriesAndLocalBackends) {
    TemporaryDirectory served("wendar-served-");
    // "C" is in both remote repositories; the one listed later wins, so "Alpha again" shows and
    // "Alpha" does not.
    makeBackendDatabase(served.file("one/v0/webapps.db"),
                 backendRow("b", "beta", "b.tar", 1, "0") + backendRow("C", "Alpha", "c.tar", 2, "0"));
    makeBackendDatabase(served.file("two/v0/webapps.db"),
                 backendRow("a", "alpha 2", "a.tar", 3, "0") + backendRow("C", "Alpha again", "c2.tar", 4, "0"));
    LoopbackHttpServer httpServer(served.path());
    const std::string& origin = httpServer.origin();
    ScopedLocalRepository local;
    makeBackendDatabase(local.base() + "/webapps.db", backendRow("notes", "Notes", "notes.tar", 5, "0"));
    const std::string notes = "notes.L" + BackendCatalogue::localBackendUUID().substr(0, 8);
    ASSERT_TRUE(servesFile(httpServer, "/one/v0/webapps.db"));

    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    // The local folder sits in the middle of the list, yet its section comes first in the expected
    // titles.
    const std::vector<std::string> repositories{origin + "/one", local.path(), origin + "/two"};
    settings.saveRepositoryStrings(repositories);
    // The session is created but never connected; the catalogue still loads, as the waits below
    // show.
    session = world->createSession(world->savedServer(Method::password), world->sshd().password());
    struct Case {
        bool localSwitch;
        std::vector<std::string> titles;
        std::vector<std::vector<std::string>> members; // display names per section
        std::vector<std::string> flatList;             // identifiers
    } cases[] = {
        // The later repository's "C" wins; plain order puts upper case first;
        // names sort without regard to case.
        {true,
         {"Your backends (Beta)", origin + "/one", origin + "/two"},
         {{"Notes"}, {"beta"}, {"alpha 2", "Alpha again"}},
         {"C", "a", "b", notes}},
        {false, {origin + "/one", origin + "/two"}, {{"beta"}, {"alpha 2", "Alpha again"}}, {"C", "a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.localSwitch);
        settings.setLocalBackendsEnabled(c.localSwitch);
        // The same list is saved again after each switch change, and the wait below relies on the
        // catalogue then matching the switch.
        settings.saveRepositoryStrings(repositories);
        // Repositories in the order of the settings; the local folder only with the switch on.
        ASSERT_TRUE(waitFor([&] {
            // The count tells the cases apart: four definitions (C, a, b and notes) with the
            // switch on, three without.
            return session->backendDefinitionsLoaded() && session->backendDefinitions().size() == c.flatList.size();
        }, 30s));
        std::vector<std::string> flat;
        for (const auto& status : session->currentBackendStatuses()) {
            flat.push_back(status.identifier);
        }
        EXPECT_EQ(flat, c.flatList);
        auto sections = session->currentBackendSections();
        std::vector<std::string> titles;
        std::vector<std::vector<std::string>> members;
        for (const auto& section : sections) {
            titles.push_back(section.title);
            members.emplace_back();
            for (const auto& status : section.backends) {
                members.back().push_back(status.displayName);
            }
            // Only the section titled "Your backends (Beta)" is local, only it offers creating a
            // backend, and only the remote sections carry a repository URL.
            EXPECT_EQ(section.isLocal, section.title == "Your backends (Beta)");
            EXPECT_EQ(section.canCreateNewBackend, section.isLocal);
            EXPECT_EQ(section.repositoryURL.has_value(), !section.isLocal);
        }
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(members, c.members);
    }
}

// Each repository that fails to load keeps its own section holding the failure text, and the text
// is cleared once a reload succeeds.
TEST_F(BackendsEndToEndTest, ARepositoryThatFailedToLoadCarriesItsReasonIntoItsSection) {
    TemporaryDirectory served("wendar-served-");
    makeBackendDatabase(served.file("one/v0/webapps.db"), backendRow("b", "beta", "b.tar", 1, "0"));
    // A database without rows: its section must show no backends and no failure.
    makeBackendDatabase(served.file("empty/v0/webapps.db"), "");
    std::filesystem::create_directories(served.file("broken/v0"));
    // Lacks display_name, as in the first case.
    run("sqlite3 '" + served.file("broken/v0/webapps.db") + "' 'CREATE TABLE webapps (identifier TEXT);'");
    LoopbackHttpServer httpServer(served.path());
    const std::string& origin = httpServer.origin();
    ASSERT_TRUE(servesFile(httpServer, "/one/v0/webapps.db"));

    // A local repository whose database cannot be read: a folder stands in its place.
    ScopedLocalRepository local;
    std::filesystem::create_directories(local.base() + "/webapps.db");

    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.setLocalBackendsEnabled(true);
    // Five repositories; "missing" has no folder and answers 404.
    settings.saveRepositoryStrings(
        {origin + "/one", origin + "/missing", origin + "/empty", origin + "/broken", local.path()});
    session = world->createSession(world->savedServer(Method::password), world->sshd().password());
    // "Loaded" is waited for even though some repositories fail; the failures are part of the
    // loaded state.
    ASSERT_TRUE(waitFor([&] { return session->backendDefinitionsLoaded(); }, 60s));

    struct Expected {
        std::string title;
        size_t backends;
        std::optional<std::string> loadFailure;
    };
    // The local section comes first although the local folder is listed last in the settings.
    const std::vector<Expected> expected{
        {"Your backends (Beta)", 0, "Unable to open " + local.base() + "/webapps.db: not a regular file"},
        {origin + "/one", 1, std::nullopt},
        {origin + "/missing", 0, "The server answered with HTTP status 404"},
        {origin + "/empty", 0, std::nullopt}, // an empty catalogue is no failure
        {origin + "/broken", 0, "no such column: display_name"},
    };
    // The size is asserted before the loop, so the indexing below never runs past the end.
    const auto sections = session->currentBackendSections();
    ASSERT_EQ(sections.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(expected[i].title);
        EXPECT_EQ(sections[i].title, expected[i].title);
        EXPECT_EQ(sections[i].backends.size(), expected[i].backends);
        EXPECT_EQ(sections[i].loadFailure, expected[i].loadFailure);
    }

    // Served again, the repository loads and its failure is gone.
    makeBackendDatabase(served.file("missing/v0/webapps.db"), backendRow("m", "Mended", "m.tar", 2, "0"));
    // Reloads after "missing" has been given a database with one row.
    session->reloadBackendRepositories(std::nullopt, false);
    ASSERT_TRUE(waitFor([&] { return session->backendDefinitions().contains("m"); }, 60s));
    // Only the mended section is checked; the others keep the results checked above.
    for (const auto& section : session->currentBackendSections()) {
        if (section.title == origin + "/missing") {
            EXPECT_EQ(section.loadFailure, std::nullopt);
            EXPECT_EQ(section.backends.size(), 1u);
        }
    }
}
