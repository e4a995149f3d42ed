// The login's own rules: which identity paths name a key in the user's ".ssh"
// folder, and where a login without SSH configuration goes when the saved host
// carries a port.

#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionTestSupport.h"

#include "app/session/ErrorText.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

using namespace wendar;
using namespace wendar::test;
using M = KestroSSHServerMessage;
using C = KestroSSHClientMessage;

namespace {

// Only a file directly inside <home>/.ssh has a name there; the home folder is
// the one the user database records.
TEST(BrowserSessionLoginTest, OnlyAFileDirectlyInsideTheSSHFolderIsAnIdentityFile) {
    const std::string home = getpwuid(getuid())->pw_dir;
    struct Case {
        std::string path;
        std::optional<std::string> filename;
    };
    const Case cases[] = {
        {"~/.ssh/id_rsa", "id_rsa"},
        {home + "/.ssh/id_ed25519", "id_ed25519"},
        {"~/.ssh/.hidden", ".hidden"},
        {"~/.ssh/keys/id_rsa", std::nullopt},
        {"~/.ssh/id_rsa/", std::nullopt},
        {home + "/.ssh//id_rsa", std::nullopt},
        {"~/.ssh/", std::nullopt},
        {"~/.ssh", std::nullopt},
        {"~/.ssh/.", std::nullopt},
        {"~/.ssh/..", std::nullopt},
        {"~", std::nullopt},
        {"~/.sshkeys/id_rsa", std::nullopt},
        {"~root-not-a-user/.ssh/id_rsa", std::nullopt},
        {"/etc/ssh/ssh_host_ed25519_key", std::nullopt},
        {"id_rsa", std::nullopt},
        {".ssh/id_rsa", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BrowserSession::sshFilename(c.path), c.filename);
    }
}

// Without SSH configuration the login takes a port from the end of the saved
// host, when the text after its last colon is a 32-bit decimal, and else port 22
// with the whole host.
TEST(BrowserSessionLoginTest, ALoginWithoutConfigurationSplitsAPortOffTheSavedHost) {
    useTemporaryDefaults();
    withoutServices(); // the SSH configuration cannot be read
    struct Case {
        std::string savedHost;
        std::string hostname;
        int32_t port;
    };
    const Case cases[] = {
        {"build.example:2222", "build.example", 2222},
        {"build.example", "build.example", 22},
        {"build.example:+2200", "build.example", 2200},
        {"build.example :2222", "build.example", 2222},
        {"[::1]:2222", "[::1]", 2222},
        {"build.example:ssh", "build.example:ssh", 22},
        {"build.example:", "build.example:", 22},
        {"build.example:22a", "build.example:22a", 22},
        {"build.example:4294967318", "build.example:4294967318", 22},
        {"build.example:+", "build.example:+", 22},
        // Nothing before the colon: the host of the saved destination stands.
        {":2222", ":2222", 2222},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.savedHost);
        ScriptedKestroSSH peer;
        auto session =
            makeAttachedSession(peer, makeSavedServer(c.savedHost, std::string("alice")), "secret");
        auto login = start(session->connect());
        auto request = peer.expect<C::InitialPassword>();
        EXPECT_EQ(request.hostname, c.hostname);
        EXPECT_EQ(request.port, c.port);
        EXPECT_EQ(request.username, std::optional<std::string>("alice"));
        EXPECT_EQ(session->hostname(), std::optional<std::string>(c.hostname));
        peer.send(M::InitialPasswordError{request.requestId, "Permission denied"});
        ASSERT_TRUE(finishes(login));
        EXPECT_EQ(login->error ? describeError(login->error) : "no error",
                  "remoteError(message: \"Permission denied\")");
        session->tearDown(true);
        runPendingEvents();
    }
}

} // namespace
