// Logins of real sessions: the services on a private bus, the real KestroSSH and
// a throwaway sshd on loopback.

#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/ServerSideHttpServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/UncoveredHome.h"

#include "app/session/ErrorText.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;

namespace {

class RealSessionTest : public ::testing::Test {
protected:
    // The process ID is read before tearDown so the check afterwards still has a process to poll.
    // Each session's KestroSSH must be gone within ten seconds of its teardown, or the test fails
    // here.
    void TearDown() override {
        for (auto& session : sessions) {
            pid_t pid = session->kestroSSHProcessID();
            session->tearDown(false);
            EXPECT_TRUE(processEnds(pid)) << "KestroSSH " << pid << " is still running";
        }
    }
    // Every session is kept in sessions, so TearDown ends and checks it even when an ASSERT
    // returns from the test body early. The password and the prompt handler are moved into the
    // session unchanged.
    std::shared_ptr<BrowserSession> open(const SavedServer& server, std::optional<std::string> password = std::nullopt,
                                         BrowserSession::PassphrasePromptHandler handler = nullptr) {
        sessions.push_back(world->createSession(server, std::move(password), std::move(handler)));
        return sessions.back();
    }
    // kill with signal 0 sends nothing; it only fails once no such process exists. The main loop
    // keeps running until that happens, for at most ten seconds, so the session's own exit
    // handling can run meanwhile.
    static bool processEnds(pid_t pid) {
        return DispatchQueue::runMainUntil([pid] { return kill(pid, 0) != 0; }, 10s);
    }
    // The effective user's home from the password database. It builds the absolute key paths that
    // the log and the error texts show after "~" is expanded.
    static std::string home() { return getpwuid(geteuid())->pw_dir; }

    std::vector<std::shared_ptr<BrowserSession>> sessions;
};

} // namespace

// Logs in against the real sshd by three routes: an explicit key file, the identity that the SSH
// configuration names, and a password. Each route's connect output is checked in captured stdout.
// An empty usingLine, as for the password route, means no identity line is looked for.
TEST_F(RealSessionTest, EachRouteLogsIn) {
    struct Case {
        const char* route;
        SavedServer server;
        std::optional<std::string> password;
        std::string usingLine;
    };
    // The saved servers name the key as "~/.ssh/<name>", yet the expected log lines carry this
    // expanded absolute path.
    const std::string keyPath = home() + "/.ssh/" + world->plainKeyName();
    const Case cases[] = {
        {"key file", world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()), std::nullopt,
         "Using configured identity file: " + keyPath},
        {"identity file of the configuration", world->savedServer(Method::automatic), std::nullopt,
         "Using identity file: " + keyPath},
        {"password", world->savedServer(Method::password), world->sshd().password(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        auto session = open(c.server, c.password);
        // Capturing starts after the session is created, so only what connect prints is searched.
        testing::internal::CaptureStdout();
        auto login = start(session->connect());
        ASSERT_TRUE(finishes(login, 30s));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(login->error) << describeError(login->error);
        // The session's own lines carry this prefix with its server ID. The indented Port and User
        // detail lines are searched without it.
        const std::string prefix = "SSH Session " + session->serverID() + ": ";
        EXPECT_NE(log.find(prefix + "Connecting to " + world->alias() + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("  Port: " + std::to_string(world->sshd().port()) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("  User: " + world->sshd().userName() + "\n"), std::string::npos) << log;
        if (!c.usingLine.empty()) {
            EXPECT_NE(log.find(prefix + c.usingLine + "\n"), std::string::npos) << log;
        }
        EXPECT_NE(log.find(prefix + "Successfully connected\n"), std::string::npos) << log;
        EXPECT_EQ(session->username(), std::optional<std::string>(world->sshd().userName()));
        // The log names the alias, but the session reports the loopback address where the
        // throwaway sshd listens.
        EXPECT_EQ(session->hostname(), std::optional<std::string>("127.0.0.1"));
    }
}

TEST_F(RealSessionTest, AnEncryptedKeyAsksForItsPassphraseOnce) {
    int asked = 0;
    auto session = open(world->savedServer(Method::keyFile, "~/.ssh/" + world->encryptedKeyName()), std::nullopt,
                        [&asked](BrowserSession::PassphrasePromptRequest request) -> Task<std::optional<SecretText>> {
                            asked++;
                            EXPECT_EQ(request.hostname, "127.0.0.1");
                            co_return world->sshd().keyPassphrase();
                        });
    auto login = start(session->connect());
    ASSERT_TRUE(finishes(login, 30s));
    EXPECT_FALSE(login->error) << describeError(login->error);
    EXPECT_EQ(asked, 1);
}

TEST_F(RealSessionTest, RefusedAndImpossibleLoginsFailWithTheirTexts) {
    // A key file outside ~/.ssh that surely does not exist: in a folder of this test's own.
    const TemporaryDirectory folder("wendar-login-");
    // An absolute path that is never created. It shows that a key outside ~/.ssh gets the same
    // missing-file text, with the path exactly as given.
    const std::string missingKey = folder.file("key");
    struct Case {
        const char* what;
        SavedServer server;
        std::optional<std::string> password;
        std::string expected; // the start of the user-readable text
    };
    const Case cases[] = {
        {"wrong password", world->savedServer(Method::password), std::string("not the password"), ""},
        {"missing key file", world->savedServer(Method::keyFile, "~/.ssh/wendar-no-such-key"), std::nullopt,
         "The private key at " + home() + "/.ssh/wendar-no-such-key does not exist."},
        {"no password", world->savedServer(Method::password), std::nullopt,
         "No password available for this server."},
        {"key outside ~/.ssh", world->savedServer(Method::keyFile, missingKey), std::nullopt,
         "The private key at " + missingKey + " does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = open(c.server, c.password);
        auto login = start(session->connect());
        ASSERT_TRUE(finishes(login, 30s));
        ASSERT_TRUE(login->error);
        // Rethrowing turns the stored exception_ptr back into a typed error. Any other exception
        // type escapes the catch, and gtest reports the test as failed.
        try {
            std::rethrow_exception(login->error);
        } catch (const BrowserSessionError& error) {
            // An empty expected text marks the wrong-password case. The server's refusal text
            // varies, so only its case and that it is non-empty are checked, plus that the wrong
            // password is not echoed back.
            if (c.expected.empty()) {
                EXPECT_EQ(error.errorCase(), BrowserSessionError::Case::remoteError);
                EXPECT_FALSE(error.errorDescription().empty());
                EXPECT_EQ(error.errorDescription().find("not the password"), std::string::npos)
                    << "a password never appears in an error text";
            } else {
                EXPECT_EQ(error.errorDescription(), c.expected);
            }
        }
    }
}

TEST_F(RealSessionTest, AKilledSSHClientFailsAPendingLoginPromptly) {
    // The passphrase prompt never answers, so the login waits until the process dies.
    auto prompted = std::make_shared<bool>(false);
    auto session = open(world->savedServer(Method::keyFile, "~/.ssh/" + world->encryptedKeyName()), std::nullopt,
                        [prompted](BrowserSession::PassphrasePromptRequest) -> Task<std::optional<SecretText>> {
                            *prompted = true;
                            // The outer lambda is not a coroutine, so it sets the flag as soon as
                            // it is called. The inner task it returns sleeps for an hour, which
                            // keeps the login pending until the process dies.
                            return []() -> Task<std::optional<SecretText>> {
                                co_await sleepFor(std::chrono::hours(1));
                                co_return std::nullopt;
                            }();
                        });
    auto login = start(session->connect());
    ASSERT_TRUE(waitFor([&] { return *prompted; }));
    ASSERT_FALSE(login->done);
    // The session's own KestroSSH, which it reports once it has started it.
    const pid_t kestroSSH = session->kestroSSHProcessID();
    // A value of 0, -1 or 1 would make kill signal this process group, every permitted process, or
    // init. So the ID must be above 1 before SIGKILL is sent.
    ASSERT_GT(kestroSSH, 1) << "the session named no KestroSSH of its own";
    kill(kestroSSH, SIGKILL);
    // The five-second bound is what "promptly" means here, far shorter than the hour the prompt
    // would otherwise wait.
    ASSERT_TRUE(finishes(login, 5s));
    EXPECT_EQ(describeError(login->error), "connectionClosed");
}

// A failing stat means the file is absent. With id_ed25519 missing and id_rsa written, the login
// can only find its key by trying the default names in order, so id_rsa's bytes must be what is
// sent. A ScriptedKestroSSH plays the SSH client's part, which lets the test read that exact
// request.
TEST(DefaultIdentityLogin, WithoutConfigurationTheDefaultNamesAreTriedInOrder) {
    const std::string folder = std::string(getpwuid(geteuid())->pw_dir) + "/.ssh/";
    // The world's private home starts with no keys of its own, on every machine.
    struct stat info {};
    ASSERT_NE(stat((folder + "id_ed25519").c_str(), &info), 0);
    ASSERT_NE(stat((folder + "id_rsa").c_str(), &info), 0);
    ScopedUserSSHFile rsa("id_rsa", existingFileContents(world->sshd().privateKeyPath()));
    // A host name that the SSH tool refuses: the login goes on without configuration.
    ScriptedKestroSSH peer;
    SavedServer server = world->savedServer(Method::automatic);
    // A host name containing spaces is refused by the SSH tool, so nothing is read from the
    // configuration. The request therefore keeps this host, the default port 22 and the saved user
    // name.
    server.hostname = "no such host";
    server.username = "alice";
    auto session = makeAttachedSession(peer, server);
    testing::internal::CaptureStdout();
    auto login = start(session->connect());
    auto request = peer.expect<KestroSSHClientMessage::InitialPrivateKey>(30s);
    EXPECT_EQ(request.hostname, "no such host");
    EXPECT_EQ(request.port, 22);
    EXPECT_EQ(request.username, std::optional<std::string>("alice"));
    const std::string key = existingFileContents(rsa.path());
    EXPECT_EQ(request.privateKey, std::vector<uint8_t>(key.begin(), key.end()));
    // The reply carries the request's own ID; only a reply that matches it completes the pending
    // login.
    peer.send(KestroSSHServerMessage::InitialPrivateKeySuccess{request.requestId});
    ASSERT_TRUE(finishes(login));
    EXPECT_FALSE(login->error);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("SSH Session " + session->serverID() + ": Using identity file: ~/.ssh/id_rsa\n"), std::string::npos)
        << log;
    // A configuration-free login prints no "Connecting to" header, unlike the routes in
    // EachRouteLogsIn.
    EXPECT_EQ(log.find("Connecting to"), std::string::npos);
    // This session is not in any fixture's list, so it is ended here.
    session->tearDown(true);
}

// The key files of the world go into its private ~/.ssh only. Shown from a
// thread that puts another folder over the home, where no PrivateHomeFolder
// covers it, so that a fixture that wrote anyway writes there.
TEST(ScopedUserSSHFileTest, RefusesAHomeThatNoPrivateHomeCovers) {
    TemporaryDirectory uncovered("wendar-home-");
    // If the fixture wrote anyway, the lambda's "written to" text would be the outcome. The test
    // expects the refusal text instead, and also that no .ssh folder appeared in the uncovered
    // home.
    const std::string outcome = outcomeWithTheHomeUncovered(world->homeFolder(), uncovered.path(), [] {
        ScopedUserSSHFile key("id_ed25519", "a key\n");
        return "written to " + key.path();
    });
    EXPECT_EQ(outcome,
              "refusing to write ~/.ssh/id_ed25519: no private home folder is in place, so it is the "
              "running user's own");
    EXPECT_FALSE(std::filesystem::exists(uncovered.file(".ssh")));
}

namespace {

// curl on a queue of its own, while the main loop keeps the session going.
Task<std::string> fetchPage(int32_t localPort) {
    // A function-local static, so one queue is created on first use and shared by every fetch. A
    // blocking popen and pclose there leave the main loop free to serve the forward. "-s" keeps
    // curl's progress off the output, and "--max-time 10" bounds a fetch that hangs. The output is
    // read in 256-byte chunks until fread returns 0. If popen fails or curl gets nothing, the
    // result is an empty string.
    static DispatchQueue clientQueue("test.http.client");
    co_return co_await onQueue(clientQueue, [localPort] {
        std::string command = "curl -s --max-time 10 http://127.0.0.1:" + std::to_string(localPort) + "/";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[256];
            while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
                out.append(buffer, n);
            }
            pclose(pipe);
        }
        return out;
    });
}

} // namespace

TEST_F(RealSessionTest, AForwardCarriesRealHTTPAndABusyPortFails) {
    // A page served on the server's loopback, as the test user.
    const ServerSideHttpServer page(world->sshd(), {{"index.html", "hello through the tunnel\n"}});
    const int remotePort = page.port();
    auto session = open(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
    auto login = start(session->connect());
    ASSERT_TRUE(finishes(login, 30s));
    ASSERT_FALSE(login->error) << describeError(login->error);

    // One forward, one fetch: a first forward that carries nothing is a fault.
    const BrowserSession::RemoteEndpoint endpoint{"127.0.0.1", remotePort};
    // No preferred local port, so the SSH client picks one; the assigned port comes back in the
    // result.
    auto forward = start(session->setupPortForwarding(endpoint, std::nullopt));
    ASSERT_TRUE(finishes(forward, 30s));
    ASSERT_FALSE(forward->error) << describeError(forward->error);
    const int32_t local = forward->value->localPort;
    // Registering records the forward in both directions and in the history, which the next two
    // checks read back.
    session->registerPortForward(endpoint, local);
    EXPECT_EQ(session->reversePortMappings().at(local), endpoint);
    EXPECT_EQ(session->historyLocalPort(endpoint), local);
    // curl runs while the main loop keeps the session going.
    auto result = start(fetchPage(local));
    ASSERT_TRUE(finishes(result, 30s));
    const std::string body = *result->value;
    ASSERT_FALSE(body.empty()) << "the first fetch through the forward carried nothing";
    EXPECT_EQ(body, "hello through the tunnel\n");

    // A desired local port that is taken fails with the SSH client's text.
    const int32_t taken = session->portMappings().at(endpoint);
    auto busy = start(session->setupPortForwarding({"127.0.0.1", remotePort}, taken));
    ASSERT_TRUE(finishes(busy, 30s));
    ASSERT_TRUE(busy->error);
    try {
        std::rethrow_exception(busy->error);
    } catch (const BrowserSessionError& error) {
        EXPECT_EQ(error.errorCase(), BrowserSessionError::Case::remoteError);
    }

    // The failed second request added no mapping, so stopping the first leaves none at all.
    session->stopPortForwarding(taken);
    EXPECT_TRUE(session->portMappings().empty());
}
