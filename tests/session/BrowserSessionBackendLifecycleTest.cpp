// The backend status table as the agent's lines and the user's actions change it,
// and the packages an install sends, against a scripted SSH client process with
// the agent connected and a repository served over loopback HTTP.

#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/BrowserSessionAgentTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/SystemPython.h"
#include "tests/support/WaitFor.h"

#include "app/session/BackendRepositorySettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/HTTPClient.h"

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using C = KestroSSHClientMessage;
using State = BrowserSession::AppBackendStatus::State;

namespace {

// Every definition below was added on 2025-01-01.
const std::string january2025 = "1735689600000";

// An HTTP server on loopback that answers /status/<code> with that status and a
// page, and /redirect with a redirect to /status/200.
class StatusServer {
public:
    StatusServer()
        : port_(freeLoopbackPort()), process_({systemPython, "-c", program, std::to_string(port_)}, quiet()) {}
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    bool answers() const {
        return DispatchQueue::runMainUntil(
            [&] {
                try {
                    blockOn(HTTPClient::fetch(*URL::parse(url("/status/200")), 1 << 20));
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            30s);
    }

private:
    static ChildProcessOptions quiet() {
        ChildProcessOptions options;
        options.standardOutput = ChildProcessOptions::Stream::null;
        options.standardError = ChildProcessOptions::Stream::null;
        return options;
    }
    static constexpr const char* program = R"PY(
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        if self.path == '/redirect':
            self.send_response(302)
            self.send_header('Location', '/status/200')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        code = int(self.path.rsplit('/', 1)[-1])
        body = b'' if code == 204 else ('<html>page of status %d</html>' % code).encode()
        self.send_response(code)
        if code != 204:
            self.send_header('Content-Type', 'text/html')
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
)PY";

    int port_;
    ChildProcess process_;
};

class BrowserSessionBackendLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryDefaults();
        // No repository until the test serves one.
        BackendRepositorySettings& settings = BackendRepositorySettings::shared();
        settings.defaults.set(DefaultsValue(DefaultsValue::Array{}), settings.repositoriesKey);
        session = makeAttachedSession(peer, makeSavedServer("example.test", std::string("alice")), "secret");
        session->addWindowController(window);
        connectAgentByRebuild(peer, session);
    }
    void TearDown() override {
        session->tearDown(true);
        runPendingEvents();
    }

    // Serves a repository whose database holds the rows and waits for the catalogue.
    void serveRepository(const std::string& rows) {
        makeBackendDatabase(served.file("repo/v0/webapps.db"), rows);
        repository = std::make_unique<LoopbackHttpServer>(served.path());
        ASSERT_TRUE(servesFile(*repository, "/repo/v0/webapps.db"));
        session->setRepositoryURLs({*URL::parse(repository->origin() + "/repo")});
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return session->backendDefinitionsLoaded(); }, 30s));
        // The agent is asked for every backend's state once the catalogue is there.
        while (auto message = peer.next(300ms)) {
            auto* data = message->getIf<C::KestroAgentData>();
            ASSERT_TRUE(data && std::string(data->bytes.begin(), data->bytes.end()).starts_with("STATUS "));
        }
    }

    // The bytes of the install message, all parts in order, once size bytes came.
    std::string installMessage(size_t size) {
        std::string sent;
        while (sent.size() < size) {
            auto data = peer.expect<C::KestroAgentData>();
            sent.append(data.bytes.begin(), data.bytes.end());
        }
        return sent;
    }

    State state(const std::string& identifier) const {
        return session->backendStatusByIdentifier().at(identifier).state;
    }

    ScriptedKestroSSH peer;
    std::shared_ptr<BrowserSession> session;
    std::shared_ptr<RecordingSessionWindow> window = std::make_shared<RecordingSessionWindow>();
    TemporaryDirectory served{"wendar-lifecycle-repository-"};
    std::unique_ptr<LoopbackHttpServer> repository;
};

} // namespace

// One backend through a row of the agent's reports: a report without a
// timestamp keeps the one the agent gave before (but NOT_INSTALLED keeps none),
// and a report that changes nothing does not write the windows. The repository
// list saved as it was (as the settings window does when a row's field loses
// the focus) keeps the backend's state and its announced apps: this agent
// answers no STATUS, as one that was lost on the server, so nothing would
// bring them back. The local-backends switch leaves the resolved list as it is
// when no folder is listed, and keeps the states too; but it shows or hides the
// local section, so the start pages are built again.
TEST_F(BrowserSessionBackendLifecycleTest, StateReportsKeepTheAgentsTimestampAndPushOnlyChanges) {
    const std::string savedAsItWas = "(the repository list saved as it was)";
    const std::string switchedOn = "(the local-backends switch turned on)";
    const std::string switchedOff = "(the local-backends switch turned off)";
    struct Case {
        std::string line; // an agent line, or savedAsItWas
        State state;
        std::optional<int64_t> remoteTimestamp;
        bool pushed;           // the start pages were written
        size_t hostedApps = 0; // the apps the backend announced, afterwards
    };
    const Case cases[] = {
        {"STATE web STOPPED repo_ts=7", State::stopped(), 7, true},
        {"STATE web STOPPED", State::stopped(), 7, false},
        {"STATE web RUNNING pid=3", State::running(3), 7, true},
        {"STATE web RUNNING pid=3", State::running(3), 7, false},
        {"STATE web RUNNING pid=3 repo_ts=9", State::running(3), 9, true},
        {"STATE web RUNNING pid=4", State::running(4), 9, true},
        {"ERROR web boom", State::error("boom"), 9, true},
        {"STATE web NOT_INSTALLED repo_ts=9", State::notInstalled(), std::nullopt, true},
        {"STATE web NOT_INSTALLED", State::notInstalled(), std::nullopt, false},
        {"STATE web STOPPED", State::stopped(), std::nullopt, true},
        {"STATE web RUNNING pid=5", State::running(5), std::nullopt, true},
        {"APP_ADD web 18555 - -", State::running(5), std::nullopt, true, 1},
        {savedAsItWas, State::running(5), std::nullopt, false, 1},
        {switchedOn, State::running(5), std::nullopt, true, 1},
        {savedAsItWas, State::running(5), std::nullopt, false, 1},
        {switchedOff, State::running(5), std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(waitUntilDelivered());
        runPendingEvents(); // a push left over from the row before
        const int rebuilds = window->startPage.contentRebuilds;
        BackendRepositorySettings& settings = BackendRepositorySettings::shared();
        capturedLog([&] {
            if (c.line == savedAsItWas) {
                settings.saveRepositoryStrings(settings.storedRepositoryStrings());
            } else if (c.line == switchedOn || c.line == switchedOff) {
                settings.setLocalBackendsEnabled(c.line == switchedOn);
            } else {
                sendAgentBytes(peer, c.line + "\n");
            }
        });
        runPendingEvents();
        const auto found = session->backendStatusByIdentifier().find("web");
        ASSERT_NE(found, session->backendStatusByIdentifier().end()) << "the backend's status is gone";
        EXPECT_EQ(found->second.state, c.state);
        EXPECT_EQ(found->second.remoteRepositoryTimestampMillis, c.remoteTimestamp);
        EXPECT_EQ(window->startPage.contentRebuilds > rebuilds, c.pushed);
        const auto apps = session->hostedAppsByBackend().find("web");
        EXPECT_EQ(apps == session->hostedAppsByBackend().end() ? 0u : apps->second.size(), c.hostedApps);
        const auto sections = session->currentBackendSections();
        EXPECT_EQ(std::any_of(sections.begin(), sections.end(), [](const auto& s) { return s.isLocal; }),
                  settings.defaults.boolean(settings.localBackendsEnabledKey));
    }
}

// When the agent reports an install done, the backend is started once for each
// start that waited on it: the restart of the install, and a tile click made
// while it was installing. With both, both starts go out.
TEST_F(BrowserSessionBackendLifecycleTest, AnEndedInstallStartsTheBackendOncePerWaitingStart) {
    writeTextFile(served.file("repo/v0/pkg.tar"), "PKG");
    std::string rows;
    for (const char* identifier : {"plain", "restart", "click", "both"}) {
        rows += std::string("INSERT INTO webapps VALUES ('") + identifier +
                "', 'Name', 's', '1.0', 'pkg.tar', 'run', " + "'2025-01-01');\n";
    }
    serveRepository(rows);
    struct Case {
        std::string identifier;
        bool restart;           // installed with restart
        bool clickedInstalling; // the tile was clicked while it installed
        int starts;             // START lines after INSTALL_OK
        State state;            // afterwards
    };
    const Case cases[] = {
        {"plain", false, false, 0, State::stopped()},
        {"restart", true, false, 1, State::starting()},
        {"click", false, true, 1, State::starting()},
        {"both", true, true, 2, State::starting()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        session->installBackend(c.identifier, c.restart);
        const std::string message = "INSTALL " + c.identifier + " 3 0 " + january2025 + "\nRUN run\nPKG";
        EXPECT_EQ(installMessage(message.size()), message);
        ASSERT_EQ(state(c.identifier), State::installing());
        if (c.clickedInstalling) {
            session->startOrInstallBackend(c.identifier);
            EXPECT_EQ(peer.next(200ms), std::nullopt) << "a click while installing waits";
        }
        sendAgentBytes(peer, "INSTALL_OK " + c.identifier + "\n");
        int starts = 0;
        while (auto message = peer.next(500ms)) {
            auto* data = message->getIf<C::KestroAgentData>();
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(std::string(data->bytes.begin(), data->bytes.end()), "START " + c.identifier + "\n");
            starts++;
        }
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(state(c.identifier), c.state);
    }
}

// Only a 2xx answer is a package: an error page is never sent to the agent as
// one; the backend shows the status and the user gets the install alert.
TEST_F(BrowserSessionBackendLifecycleTest, APackageAnsweredWithAnErrorStatusIsNotInstalled) {
    StatusServer packages;
    ASSERT_TRUE(packages.answers());
    struct Case {
        std::string identifier;
        std::string packagePath;
        std::string sent; // the install message; "" for none
        std::optional<std::string> failure;
    };
    const std::string page = "<html>page of status 200</html>";
    const std::string size = std::to_string(page.size());
    const Case cases[] = {
        {"ok", "/status/200", "INSTALL ok " + size + " 0 " + january2025 + "\nRUN run\n" + page,
         std::nullopt},
        {"empty", "/status/204", "INSTALL empty 0 0 " + january2025 + "\nRUN run\n", std::nullopt},
        {"moved", "/redirect", "INSTALL moved " + size + " 0 " + january2025 + "\nRUN run\n" + page,
         std::nullopt},
        {"missing", "/status/404", "", "The server answered with HTTP status 404"},
        {"forbidden", "/status/403", "", "The server answered with HTTP status 403"},
        {"broken", "/status/500", "", "The server answered with HTTP status 500"},
        {"busy", "/status/503", "", "The server answered with HTTP status 503"},
    };
    std::string rows;
    for (const Case& c : cases) {
        rows += "INSERT INTO webapps VALUES ('" + c.identifier + "', 'Name " + c.identifier +
                "', 's', '1.0', '" + packages.url(c.packagePath) + "', 'run', '2025-01-01');\n";
    }
    serveRepository(rows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        const size_t alerts = window->alerts.size();
        const std::string log = capturedLog([&] {
            session->installBackend(c.identifier, false);
            if (!c.sent.empty()) {
                EXPECT_EQ(installMessage(c.sent.size()), c.sent);
            } else {
                ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return window->alerts.size() > alerts; }, 30s));
            }
            EXPECT_EQ(peer.next(300ms), std::nullopt) << "nothing after the announced bytes";
        });
        if (c.failure) {
            EXPECT_EQ(state(c.identifier), State::error(*c.failure));
            EXPECT_TRUE(contains(log, "BrowserSession " + session->serverID() +
                                          ": Backend install failed for " + c.identifier + ": "))
                << log;
            ASSERT_EQ(window->alerts.size(), alerts + 1);
            EXPECT_EQ(window->alerts.back(),
                      "install:Name " + c.identifier + ":" + *c.failure + ":" + c.identifier);
        } else {
            EXPECT_EQ(state(c.identifier), State::installing());
            EXPECT_EQ(window->alerts.size(), alerts);
        }
    }
}
