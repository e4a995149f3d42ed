// The fixtures are only worth something if real peers accept them: OpenSSH's
// client against SshdServer, gdbus against PrivateSessionBus, an X client
// against XvfbDisplay. These tests drive each fixture with those peers.
#include "tests/support/ActivationExecArgument.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CopyForAnotherUser.h"
#include "tests/support/FileContents.h"
#include "tests/support/FixturesTestHelpers.h"
#include "tests/support/FreePort.h"
#include "tests/support/NextProcessNumber.h"
#include "tests/support/PrivateHomeFolder.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ProcessList.h"
#include "tests/support/ProgramPrivateHome.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ScopedKnownHostsEntry.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThrowawayUser.h"
#include "tests/support/UncoveredHome.h"
#include "tests/support/WriteFile.h"
#include "tests/support/XvfbDisplay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace wendar::test {
namespace {

using ::testing::HasSubstr;

// The known_hosts tests write to ~/.ssh as ssh finds it: the whole program runs
// with a private home, made before any test starts a thread.
[[maybe_unused]] const auto* registered = useProgramPrivateHome();

// ---------------------------------------------------------- PrivateHomeFolder

TEST(PrivateHomeFolderTest, TheHomeOfThePasswordDatabaseIsAFreshFolder) {
    ASSERT_NE(programPrivateHome(), nullptr);
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(programPrivateHome()->path(), self->pw_dir);
    // Whatever the user keeps at home is not here, but for the way to the
    // folders the test runs from when they lie in the home.
    std::string expected;
    for (const std::string& kept : programPrivateHome()->keptFolders()) {
        const std::string inHome = kept.substr(programPrivateHome()->path().size() + 1);
        expected += inHome.substr(0, inHome.find('/')) + "\n";
    }
    const auto listing = ChildProcess::run({"ls", "-A", programPrivateHome()->path()});
    EXPECT_EQ(listing.exitStatus, 0);
    EXPECT_EQ(listing.standardOutput, expected);
}

// A clone and its build in the home (root's home, mode 0700, is where the
// README's commands leave them) stay where the test finds them, as does a
// temporary folder in the home; everything else of the home stays out of
// sight, and what the test writes there lands in its private home. Shown by a
// program whose home holds such a clone (PrivateHomeProbe.cpp).
TEST(PrivateHomeFolderTest, TheFoldersTheTestRunsFromStayReachable) {
    TemporaryDirectory standIn("wendar-home-");
    const std::string home = ::getpwuid(::geteuid())->pw_dir;
    const std::string clone = "/clone with space";
    std::filesystem::create_directories(standIn.path() + clone + "/build/tests");
    std::filesystem::create_directories(standIn.file(".cache/tmp"));
    writeFile(standIn.path() + clone + "/README.md", "source");
    writeFile(standIn.path() + clone + "/build/tests/marker", "build");
    writeFile(standIn.file("secret"), "the user's own");

    ChildProcess::Options options;
    options.setEnvironment = {{"WENDAR_SOURCE_DIR", home + clone},
                              {"WENDAR_BUILD_DIR", home + clone + "/build"},
                              {"TMPDIR", home + "/.cache/tmp"}};
    const auto probe = ChildProcess::run({WENDAR_PRIVATE_HOME_PROBE, standIn.path(), home + clone + "/README.md",
                                          home + clone + "/build/tests/marker", home + "/secret"},
                                         options);
    ASSERT_EQ(probe.exitStatus, 0) << probe.standardError;
    EXPECT_EQ(probe.standardOutput, home + clone + "/README.md: source\n" +
                                        home + clone + "/build/tests/marker: build\n" +
                                        home + "/secret: missing\n"
                                        "temporary folder: usable\n"
                                        "kept: " + home + "/.cache/tmp\n"
                                        "kept: " + home + clone + "\n");
    // The real home got nothing, and the private folder went with the probe.
    EXPECT_FALSE(exists(standIn.file("probe-wrote")));
    EXPECT_TRUE(std::filesystem::is_empty(standIn.file(".cache/tmp")));
    EXPECT_EQ(fileContents(standIn.path() + clone + "/build/tests/marker"), "build");
}

// ---------------------------------------------------------------- SshdServer

// One server for the whole group: generating keys and a user takes a moment.
// Its sessions find the programs of a command folder first, which lies where
// the user may not enter (as a build in root's home, mode 0700, does) and has
// a space in its path.
class SshdServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            TemporaryDirectory outside("wendar-commands-");
            const std::string commands = outside.file("with space");
            ::mkdir(commands.c_str(), 0700);
            writeFile(commands + "/wendar-hello", "#!/bin/sh\ncat \"$(dirname \"$0\")/greeting\"\n", 0700);
            writeFile(commands + "/greeting", "hello from the command folder\n", 0600);
            server_ = new SshdServer(commands);
        } catch (const std::exception& error) {
            setupError_ = error.what();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << setupError_;
        knownHosts_ = folder_.file("known_hosts");
        writeFile(knownHosts_, server_->hostKeyLine() + "\n", 0600);
    }

    SshdServer& server() { return *server_; }

    // ssh with the given authentication options; only knownHosts_ is trusted.
    std::vector<std::string> ssh(std::vector<std::string> authentication, const std::string& command) {
        std::vector<std::string> arguments{"ssh",
                                           "-F",
                                           "/dev/null",
                                           "-p",
                                           std::to_string(server_->port()),
                                           "-o",
                                           "IdentitiesOnly=yes",
                                           "-o",
                                           "IdentityAgent=none",
                                           "-o",
                                           "StrictHostKeyChecking=yes",
                                           "-o",
                                           "UserKnownHostsFile=" + knownHosts_,
                                           "-o",
                                           "GlobalKnownHostsFile=/dev/null",
                                           "-o",
                                           "LogLevel=ERROR"};
        arguments.insert(arguments.end(), authentication.begin(), authentication.end());
        arguments.insert(arguments.end(), {"-l", server_->userName(), server_->host(), command});
        return arguments;
    }

    // Options that make ssh take a passphrase or password from SSH_ASKPASS;
    // the secret travels in the environment, not in a file.
    ChildProcess::Options askpass(const std::string& secret) {
        const std::string script = folder_.file("askpass");
        writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$WENDAR_FIXTURE_SECRET\"\n", 0700);
        ChildProcess::Options options;
        options.setEnvironment = {
            {"SSH_ASKPASS", script}, {"SSH_ASKPASS_REQUIRE", "force"}, {"WENDAR_FIXTURE_SECRET", secret}};
        options.unsetEnvironment = {"DISPLAY"};
        return options;
    }

    static SshdServer* server_;
    static std::string setupError_;
    TemporaryDirectory folder_;
    std::string knownHosts_;
};

SshdServer* SshdServerTest::server_ = nullptr;
std::string SshdServerTest::setupError_;

TEST_F(SshdServerTest, PlainKeyLogsInAndRunsACommand) {
    EXPECT_EQ(server().host(), "127.0.0.1");
    EXPECT_THAT(server().hostKeyLine(),
                ::testing::MatchesRegex("\\[127\\.0\\.0\\.1\\]:" + std::to_string(server().port()) +
                                        " ssh-ed25519 AAAA[A-Za-z0-9+/=]+"));
    auto command = server().sshCommand(knownHosts_);
    command.push_back("id -un; pwd");
    const auto result = ChildProcess::run(command);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError << server().log();
    EXPECT_EQ(result.standardOutput, server().userName() + "\n" + server().userHome() + "\n");
    EXPECT_THAT(server().log(), HasSubstr("Accepted publickey for " + server().userName()));
}

// sshd finds its host key, pid file and authorized keys by the paths its
// configuration names: a fixture folder whose own path has a space (a TMPDIR
// with one) still gives a server that the plain key logs in to.
TEST_F(SshdServerTest, AFolderWithASpaceServesThePlainKey) {
    TemporaryDirectory outer("wendar-spaced-");
    ::chmod(outer.path().c_str(), 0755);
    const std::string spaced = outer.file("with space");
    ASSERT_EQ(::mkdir(spaced.c_str(), 0755), 0);
    ::chmod(spaced.c_str(), 0755); // whatever the umask: the server's user passes through
    ScopedEnvironmentVariable temporary("TMPDIR", spaced);
    SshdServer spacedServer;
    const std::string knownHosts = folder_.file("spaced_known_hosts");
    writeFile(knownHosts, spacedServer.hostKeyLine() + "\n", 0600);
    ASSERT_EQ(spacedServer.privateKeyPath().rfind(spaced + "/", 0), 0u) << spacedServer.privateKeyPath();
    auto command = spacedServer.sshCommand(knownHosts);
    command.push_back("id -un");
    const auto result = ChildProcess::run(command);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError << spacedServer.log();
    EXPECT_EQ(result.standardOutput, spacedServer.userName() + "\n");
}

// A program of the command folder runs first, and finds the rest of the
// folder next to itself, wherever the folder lies.
TEST_F(SshdServerTest, SessionsRunTheCommandFoldersPrograms) {
    const auto result = ChildProcess::run(ssh({"-i", server().privateKeyPath()}, "wendar-hello"));
    EXPECT_EQ(result.exitStatus, 0) << server().log();
    EXPECT_EQ(result.standardOutput, "hello from the command folder\n");
}

TEST_F(SshdServerTest, AnotherHostKeyIsRefused) {
    // Proves that the login above really checked hostKeyLine.
    const std::string otherKey = folder_.file("other");
    ChildProcess::checkedOutput({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", otherKey});
    std::istringstream publicKey(fileContents(otherKey + ".pub"));
    std::string type, key;
    publicKey >> type >> key;
    writeFile(knownHosts_, "[127.0.0.1]:" + std::to_string(server().port()) + " " + type + " " + key + "\n", 0600);

    const auto result =
        ChildProcess::run(ssh({"-i", server().privateKeyPath(), "-o", "BatchMode=yes"}, "true"));
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_THAT(result.standardError, HasSubstr("Host key verification failed"));
}

TEST_F(SshdServerTest, EncryptedKeyNeedsItsPassphrase) {
    const std::string publicHalf = fileContents(server().encryptedKeyPath() + ".pub");
    const auto derived = ChildProcess::checkedOutput(
        {"ssh-keygen", "-y", "-P", server().keyPassphrase(), "-f", server().encryptedKeyPath()});
    EXPECT_EQ(derived.substr(0, 80), publicHalf.substr(0, 80));
    EXPECT_NE(ChildProcess::run({"ssh-keygen", "-y", "-P", "", "-f", server().encryptedKeyPath()}).exitStatus,
              0);
    EXPECT_NE(
        ChildProcess::run({"ssh-keygen", "-y", "-P", "wrong", "-f", server().encryptedKeyPath()}).exitStatus,
        0);

    const std::vector<std::string> withKey{"-i", server().encryptedKeyPath(), "-o",
                                           "PreferredAuthentications=publickey"};
    auto batch = withKey;
    batch.insert(batch.end(), {"-o", "BatchMode=yes"});
    EXPECT_NE(ChildProcess::run(ssh(batch, "true")).exitStatus, 0);
    EXPECT_NE(ChildProcess::run(ssh(withKey, "true"), askpass("wrong")).exitStatus, 0);

    const auto result = ChildProcess::run(ssh(withKey, "id -un"), askpass(server().keyPassphrase()));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, server().userName() + "\n");
}

TEST_F(SshdServerTest, PasswordLogsIn) {
    ASSERT_GE(server().password().size(), 16u);
    const std::vector<std::string> passwordOnly{"-o", "PreferredAuthentications=password",
                                                "-o", "PubkeyAuthentication=no",
                                                "-o", "NumberOfPasswordPrompts=1"};
    EXPECT_NE(ChildProcess::run(ssh(passwordOnly, "true"), askpass("not-the-password")).exitStatus, 0);
    const auto result = ChildProcess::run(ssh(passwordOnly, "id -un"), askpass(server().password()));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, server().userName() + "\n");
}

TEST_F(SshdServerTest, RootCannotLogIn) {
    // The server's authorized_keys is one fixed file: only AllowUsers keeps
    // root from logging in with the test keys.
    auto command = ssh({"-i", server().privateKeyPath(), "-o", "BatchMode=yes"}, "true");
    command[command.size() - 3] = "root";
    const auto result = ChildProcess::run(command);
    // Refused by the server for being root, not failed on the way there.
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_THAT(result.standardError, HasSubstr("root@127.0.0.1: Permission denied"));
    EXPECT_THAT(server().log(),
                HasSubstr("User root from 127.0.0.1 not allowed because not listed in AllowUsers"));
}

TEST_F(SshdServerTest, RunAsUserRunsAsTheUserInItsHome) {
    EXPECT_EQ(server().runAsUser("id -un; pwd; echo \"$HOME\""),
              server().userName() + "\n" + server().userHome() + "\n" + server().userHome() + "\n");
    const passwd* entry = ::getpwnam(server().userName().c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(server().runAsUser("id -u"), std::to_string(entry->pw_uid) + "\n");
    try {
        server().runAsUser("echo out of luck >&2; exit 5");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("out of luck"));
    }
    // Files the user makes in its home are its own.
    server().runAsUser("touch made-by-user");
    struct stat info {};
    ASSERT_EQ(::stat((server().userHome() + "/made-by-user").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, entry->pw_uid);
}

TEST_F(SshdServerTest, AddAuthorizedKeyLetsASecondKeyIn) {
    const std::string secondKey = folder_.file("second");
    ChildProcess::checkedOutput({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", secondKey});
    const auto command = ssh({"-i", secondKey, "-o", "BatchMode=yes"}, "echo second");
    EXPECT_NE(ChildProcess::run(command).exitStatus, 0);

    server().addAuthorizedKey(fileContents(secondKey + ".pub"));
    const auto result = ChildProcess::run(command);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "second\n");
    // The first key still works.
    EXPECT_EQ(
        ChildProcess::run(ssh({"-i", server().privateKeyPath(), "-o", "BatchMode=yes"}, "true")).exitStatus,
        0);
}

TEST_F(SshdServerTest, KnownHostsEntryIsWhereSshLooksAndGoesAway) {
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    const std::string path = std::string(self->pw_dir) + "/.ssh/known_hosts";
    auto copies = [&path](const std::string& line) {
        std::istringstream content(fileContents(path));
        int count = 0;
        for (std::string each; std::getline(content, each);) {
            count += each == line ? 1 : 0;
        }
        return count;
    };

    // ssh's own default known_hosts, found through the password database.
    const std::vector<std::string> defaultKnownHosts{"ssh",
                                                     "-F",
                                                     "/dev/null",
                                                     "-p",
                                                     std::to_string(server().port()),
                                                     "-i",
                                                     server().privateKeyPath(),
                                                     "-o",
                                                     "IdentitiesOnly=yes",
                                                     "-o",
                                                     "BatchMode=yes",
                                                     "-o",
                                                     "StrictHostKeyChecking=yes",
                                                     "-o",
                                                     "GlobalKnownHostsFile=/dev/null",
                                                     "-l",
                                                     server().userName(),
                                                     server().host(),
                                                     "true"};
    // Other test executables may change the file meanwhile, so this checks
    // lines that only this process writes: our host key line and a neighbour.
    const std::string line = server().hostKeyLine();
    const std::string neighbour = "[127.0.0.1]:1 ssh-ed25519 neighbour-of-" + server().userName();
    ScopedKnownHostsEntry neighbourEntry(neighbour);
    {
        ScopedKnownHostsEntry entry(line);
        EXPECT_EQ(entry.path(), path);
        const auto result = ChildProcess::run(defaultKnownHosts);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(copies(line), 1);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 077, 0u);
        {
            // The same line twice: each entry takes away only its own copy.
            ScopedKnownHostsEntry twin(line);
            EXPECT_EQ(copies(line), 2);
        }
        EXPECT_EQ(copies(line), 1);
    }
    EXPECT_EQ(copies(line), 0);
    EXPECT_EQ(copies(neighbour), 1);
    const auto result = ChildProcess::run(defaultKnownHosts);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_THAT(result.standardError, HasSubstr("Host key verification failed"));
}

TEST(ScopedKnownHostsEntryTest, LeavesTheRestOfTheFileAsItWas) {
    // A home of its own: the exact content can be compared only where no
    // other test executable writes.
    TemporaryDirectory home("wendar-home-");
    const std::string folder = home.file(".ssh");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/known_hosts";
    const std::string before =
        "host-a ssh-ed25519 AAAAfirst\n@revoked * ssh-ed25519 AAAAsecond\nlast-without-newline";
    writeFile(path, before, 0644);
    {
        ScopedKnownHostsEntry entry("[127.0.0.1]:2222 ssh-ed25519 AAAAours", home.path());
        EXPECT_EQ(fileContents(path), before + "\n[127.0.0.1]:2222 ssh-ed25519 AAAAours\n");
    }
    EXPECT_EQ(fileContents(path), before + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // A file it had to create goes again, and the folder is made private.
    TemporaryDirectory fresh("wendar-home-");
    {
        ScopedKnownHostsEntry entry("host-b ssh-ed25519 AAAAnew", fresh.path());
        ASSERT_EQ(::stat(fresh.file(".ssh").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(fresh.file(".ssh/known_hosts").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(fileContents(fresh.file(".ssh/known_hosts")), "host-b ssh-ed25519 AAAAnew\n");
    }
    EXPECT_FALSE(exists(fresh.file(".ssh/known_hosts")));

    EXPECT_THROW(ScopedKnownHostsEntry("two\nlines", fresh.path()), std::invalid_argument);
    EXPECT_THROW(ScopedKnownHostsEntry("", fresh.path()), std::invalid_argument);
}

// Without a private home in place the running user's own ~/.ssh is what the
// password database names: the fixture refuses to write it. Shown from a
// thread that puts another folder over the home, where no PrivateHomeFolder
// covers it, so that a fixture that wrote anyway writes there.
TEST(ScopedKnownHostsEntryTest, RefusesTheHomeWhenNoPrivateHomeCoversIt) {
    ASSERT_TRUE(PrivateHomeFolder::coversHome());
    TemporaryDirectory uncovered("wendar-home-");
    const std::string outcome =
        outcomeWithTheHomeUncovered(programPrivateHome()->path(), uncovered.path(), [] {
            ScopedKnownHostsEntry entry("[127.0.0.1]:1 ssh-ed25519 AAAAwritten");
            return "written to " + entry.path();
        });
    EXPECT_EQ(outcome, "refusing to change ~/.ssh/known_hosts: no private home folder is in place, so it is the "
                       "running user's own");
    EXPECT_FALSE(exists(uncovered.file(".ssh")));
}

// A shell command that starts a sleep which left the shell's session and
// prints its pid. The shell answers only once the sleep leads its own session:
// the fixture ends the shell's process group when it returns, and a process
// still on its way out of it would go with it.
const std::string detachedSleep = "setsid sleep 1000 >/dev/null 2>&1 </dev/null & p=$!; "
                                  "until [ \"$(ps -o sid= -p $p | tr -d ' ')\" = \"$p\" ]; do sleep 0.01; done; "
                                  "echo $p";

TEST(SshdServerCleanupTest, DestructorLeavesNothingBehind) {
    std::string name, home, folder;
    int port = 0;
    uid_t uid = 0;
    std::unique_ptr<ChildProcess> session;
    pid_t backgroundProcess = 0;
    {
        SshdServer server;
        name = server.userName();
        home = server.userHome();
        folder = home.substr(0, home.rfind('/'));
        port = server.port();
        const passwd* entry = ::getpwnam(name.c_str());
        ASSERT_NE(entry, nullptr);
        uid = entry->pw_uid;
        EXPECT_TRUE(loopbackPortAccepts(port));

        // A login that is still open, and a process that left the login's
        // session, when the server goes.
        TemporaryDirectory client;
        const std::string knownHosts = client.file("known_hosts");
        writeFile(knownHosts, server.hostKeyLine() + "\n", 0600);
        auto command = server.sshCommand(knownHosts);
        command.push_back("echo connected; exec sleep 1000");
        ChildProcess::Options quiet;
        quiet.standardError = ChildProcess::Stream::null;
        session = std::make_unique<ChildProcess>(command, quiet);
        ASSERT_EQ(session->readLine(), "connected") << server.log();
        backgroundProcess = std::stoi(trimmed(server.runAsUser(detachedSleep)));
        ASSERT_TRUE(processAlive(backgroundProcess));
    }
    EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
    EXPECT_FALSE(exists(home));
    EXPECT_FALSE(exists(folder));
    EXPECT_FALSE(loopbackPortAccepts(port));
    EXPECT_TRUE(processGoneSoon(backgroundProcess));
    EXPECT_TRUE(ProcessList::ownedBy(uid).empty());
    // The client notices that the server side is gone.
    EXPECT_TRUE(session->waitFor(std::chrono::seconds(30)).has_value());
    EXPECT_NE(session->wait(), 0);
}

// ---------------------------------------------------------------- ThrowawayUser

// The sleep that a launcher (unshare ... setpriv ... sleep) ends up running:
// the launcher itself once it has become sleep, or one of its children.
pid_t sleepStartedBy(pid_t launcher) {
    for (int i = 0; i < 1000; ++i) {
        std::vector<pid_t> candidates{launcher};
        for (const ProcessIdentity& process : ProcessList::descendantsOf(launcher)) {
            candidates.push_back(process.pid);
        }
        for (const pid_t pid : candidates) {
            if (trimmed(fileContents("/proc/" + std::to_string(pid) + "/comm")) == "sleep") {
                return pid;
            }
        }
        ::usleep(10 * 1000);
    }
    return 0;
}

// useradd hands out ids of this machine's password database only: in another
// namespace the same number is a stranger's, whose processes outlive the
// account. What was started through the fixture does not.
TEST(ThrowawayUserTest, RemovalEndsOnlyWhatRunsInTheTestsOwnNamespaces) {
    struct Stranger {
        std::string where;
        std::vector<std::string> launcher;
    };
    const std::vector<Stranger> strangers = {
        {"a PID namespace of its own", {"unshare", "--pid", "--fork", "--kill-child"}},
        {"a mount namespace of its own", {"unshare", "--mount"}},
    };
    TemporaryDirectory parent("wendar-user-");
    ::chmod(parent.path().c_str(), 0755);
    std::vector<std::unique_ptr<ChildProcess>> launchers;
    std::vector<pid_t> strangerSleeps;
    pid_t started = 0;
    {
        ThrowawayUser user(parent.file("home"));
        for (const auto& stranger : strangers) {
            SCOPED_TRACE(stranger.where);
            auto command = stranger.launcher;
            command.insert(command.end(), {"setpriv", "--reuid=" + std::to_string(user.uid()),
                                           "--regid=" + std::to_string(user.gid()), "--clear-groups", "sleep",
                                           "1000"});
            launchers.push_back(std::make_unique<ChildProcess>(command));
            strangerSleeps.push_back(sleepStartedBy(launchers.back()->pid()));
            ASSERT_NE(strangerSleeps.back(), 0) << "the stranger's sleep did not start";
        }
        started = std::stoi(trimmed(user.run(detachedSleep)));
        ASSERT_TRUE(processAlive(started));
    }
    EXPECT_TRUE(processGoneSoon(started)) << "a process the fixture started outlived its user";
    for (size_t i = 0; i < strangers.size(); ++i) {
        SCOPED_TRACE(strangers[i].where);
        EXPECT_TRUE(processAlive(strangerSleeps[i])) << "a stranger's process went with the test user";
    }
    // The strangers are this test's own stand-ins: their launchers' groups end with them.
}

// A test program in another PID namespace names its accounts after its pid
// there, which here may be no process at all: while it runs, its account is no
// leftover to remove, also when its home folder is in a /tmp of its own that
// this program cannot see. But no test runs longer than its time limit: an
// account older than that whose home cannot be seen is a leftover (its home may
// have gone with a cleared /tmp), while the lock on a home seen here still
// tells that its creator runs.
TEST(ThrowawayUserTest, AnAccountOfATestRunningInAnotherPIDNamespaceIsNoLeftoverWithinTheTimeLimit) {
    struct Case {
        const char* what;
        bool privateFolders;
        std::chrono::hours age;
        bool leftover;
    };
    const std::chrono::hours longerThanAnyTest(24);
    for (const Case& c :
         {Case{"the home folder seen here", false, {}, false},
          Case{"the home folder in its own /tmp", true, {}, false},
          Case{"the home folder seen here, made a day ago", false, longerThanAnyTest, false},
          Case{"the home folder in its own /tmp, made a day ago", true, longerThanAnyTest, true}}) {
        SCOPED_TRACE(c.what);
        pid_t foreign = 0;
        const int pidMax = std::stoi(fileContents("/proc/sys/kernel/pid_max"));
        for (pid_t candidate = pidMax - 1; candidate > 300 && foreign == 0; --candidate) {
            foreign = exists("/proc/" + std::to_string(candidate)) ? 0 : candidate;
        }
        ASSERT_NE(foreign, 0);
        TemporaryDirectory parent("wendar-user-");
        ::chmod(parent.path().c_str(), 0755);
        int named[2];
        int finish[2];
        ASSERT_EQ(::pipe2(named, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(finish, O_CLOEXEC), 0);

        // The other test program: the first process of a new PID namespace, which
        // makes the next pid there `foreign`, and that process, which makes an
        // account and keeps it until told to finish.
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            ::close(named[0]);
            ::close(finish[1]);
            const auto waitAndExit = [](pid_t child) {
                int status = 0;
                ::waitpid(child, &status, 0);
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 20);
            };
            if (::unshare(CLONE_NEWPID) != 0) {
                ::_exit(21);
            }
            // The parent folder of the home is a file system of this namespace alone.
            if (c.privateFolders && (::unshare(CLONE_NEWNS) != 0 ||
                                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                     ::mount("tmpfs", parent.path().c_str(), "tmpfs", 0, "mode=0755") != 0)) {
                ::_exit(24);
            }
            const pid_t first = ::fork();
            if (first != 0) {
                waitAndExit(first);
            }
            std::ofstream("/proc/sys/kernel/ns_last_pid") << foreign - 1;
            const pid_t maker = ::fork();
            if (maker != 0) {
                waitAndExit(maker);
            }
            try {
                ThrowawayUser user(parent.file("home"), std::chrono::system_clock::now() - c.age);
                const std::string name = user.name() + "\n";
                char ignored = 0;
                // Runs until the test closes its end.
                if (::write(named[1], name.data(), name.size()) != static_cast<ssize_t>(name.size()) ||
                    ::read(finish[0], &ignored, 1) != 0) {
                    ::_exit(22);
                }
            } catch (...) {
                ::_exit(23);
            }
            ::_exit(0);
        }
        ::close(named[1]);
        ::close(finish[0]);
        std::string name;
        pollfd readable{named[0], POLLIN, 0};
        if (::poll(&readable, 1, 60 * 1000) == 1) {
            char buffer[64];
            const ssize_t got = ::read(named[0], buffer, sizeof buffer);
            name = trimmed(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0));
        }
        EXPECT_EQ(name.rfind("wdt" + std::to_string(foreign) + "x", 0), 0u)
            << "the other test's account: " << name;

        ThrowawayUser::removeLeftovers();
        EXPECT_EQ(::getpwnam(name.c_str()) == nullptr, c.leftover)
            << (c.leftover ? "an account older than any test stayed"
                           : "the account of a running test was removed");

        ::close(finish[1]);
        ::close(named[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(other, &status, 0), other);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other test program: " << status;
    }
}

// The descriptor this process has open on path, or -1.
int descriptorOpenOn(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

// A test program tells other programs that its account is in use by the lock it
// holds on the account's home folder. A descriptor closed by mistake (closed
// twice, or a stale number that the lock's descriptor had been given since)
// ends that lock without a word: the account tells of the lost lock, by name,
// and the program's session bus, which listens in the program's folder while
// it runs, still keeps the next program that makes an account from removing
// this one with its home while its test runs.
TEST(ThrowawayUserTest, AnAccountWhoseLockIsLostSaysSoByName) {
    auto reopen = [](const std::string& path, int number) {
        const int opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(opened, 0) << path;
        ASSERT_EQ(::dup2(opened, number), number);
        ::close(opened);
    };
    const struct {
        const char* what;
        std::function<void(int lock, const std::string& home)> lose;
        const char* told;
    } cases[] = {
        {"its descriptor closed", [](int lock, const std::string&) { ::close(lock); }, "was closed"},
        {"its number given to another folder",
         [&](int lock, const std::string&) { reopen("/", lock); },
         "given to another file"},
        {"its number given to the home folder opened again",
         [&](int lock, const std::string& home) { reopen(home, lock); },
         "holds it no more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory parent("wendar-user-");
        ::chmod(parent.path().c_str(), 0755);
        ThrowawayUser user(parent.file("home"));
        EXPECT_NO_THROW(user.checkItsLockIsHeld());
        const int lock = descriptorOpenOn(user.home());
        ASSERT_GE(lock, 0) << "no descriptor on the home folder";
        c.lose(lock, user.home());
        try {
            user.checkItsLockIsHeld();
            ADD_FAILURE() << "the lost lock went unnoticed";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr("test user " + user.name() + " lost the lock"));
            EXPECT_THAT(error.what(), HasSubstr(c.told));
        }
        // Another program that looks for leftovers finds this one running all
        // the same (its session bus listens in the program's folder), and
        // keeps the account; where the program runs outside the test program
        // runner only the lock told, and the account goes.
        ThrowawayUser::removeLeftovers();
        const bool inTheRunner = std::getenv("TEST_TMPDIR") != nullptr &&
                                 std::filesystem::path(user.home()).parent_path().parent_path() ==
                                     std::filesystem::path(std::getenv("TEST_TMPDIR"));
        EXPECT_EQ(::getpwnam(user.name().c_str()) != nullptr, inTheRunner)
            << (inTheRunner ? "the account of a running program was taken for a leftover" : "the account stayed");
    }
}

// ----------------------------------------------------------- copyForAnotherUser

// A build made under umask 077 leaves what it makes to its owner alone (the
// bounds test's interposer module, mode 0700): a throwaway account reads, runs
// and passes through the copy made for it whatever the original's modes and
// the caller's umask, and a text stays a text.
TEST(CopyForAnotherUserTest, AnotherUserReadsAndRunsTheCopyOfWhatOnlyItsOwnerReaches) {
    TemporaryDirectory folder("wendar-copy-");
    ::chmod(folder.path().c_str(), 0755);
    {
        struct StrictUmask {
            mode_t callers = ::umask(077);
            ~StrictUmask() { ::umask(callers); }
        } strict;
        ASSERT_EQ(::mkdir(folder.file("original").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(folder.file("original/inner").c_str(), 0700), 0);
        writeFile(folder.file("original/program"), "#!/bin/sh\necho ran\n", 0700);
        writeFile(folder.file("original/inner/text"), "read\n", 0600);
        writeFile(folder.file("module.so"), "module\n", 0700);
        copyForAnotherUser(folder.file("module.so"), folder.file("given/module.so"));
        copyForAnotherUser(folder.file("original"), folder.file("given/deeper/tree"));
    }
    ThrowawayUser user(folder.file("home"));
    struct Use {
        std::string what;
        std::string command;
        std::string output;
    };
    for (const Use& use : std::vector<Use>{
             {"a module only its owner reads", "cat given/module.so", "module\n"},
             {"a program only its owner runs, in folders only it enters", "given/deeper/tree/program", "ran\n"},
             {"a text in a folder only its owner enters", "cat given/deeper/tree/inner/text", "read\n"},
         }) {
        std::string output;
        EXPECT_NO_THROW(output = user.run("cd '" + folder.path() + "' && " + use.command)) << use.what;
        EXPECT_EQ(output, use.output) << use.what;
    }
    struct stat text {};
    ASSERT_EQ(::stat(folder.file("given/deeper/tree/inner/text").c_str(), &text), 0);
    EXPECT_EQ(text.st_mode & 07777, 0644u);
}

// ---------------------------------------------------------------- PrivateSessionBus

std::string gdbusCall(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"gdbus", "call", "--session"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return trimmed(ChildProcess::checkedOutput(command));
}

TEST(PrivateSessionBusTest, AnswersAndOwnsTheSessionAddressWhileItLives) {
    ScopedEnvironmentVariable outer("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/outer-bus");
    std::string address;
    {
        TemporaryDirectory services;
        PrivateSessionBus bus(services.path());
        address = bus.address();
        EXPECT_THAT(address, ::testing::StartsWith("unix:"));
        EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), address);
        const auto id = gdbusCall({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                   "--method", "org.freedesktop.DBus.GetId"});
        EXPECT_THAT(id, ::testing::MatchesRegex("\\('[0-9a-f]{32}',\\)"));
        // The machine's own services are not there.
        const auto names =
            gdbusCall({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                       "org.freedesktop.DBus.ListActivatableNames"});
        EXPECT_EQ(names, "(['org.freedesktop.DBus'],)");
    }
    EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), "unix:path=/nonexistent/outer-bus");
    ChildProcess::Options options;
    options.setEnvironment = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    EXPECT_NE(
        ChildProcess::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"},
                          options)
            .exitStatus,
        0);
}

TEST(PrivateSessionBusTest, ActivatesAServiceFromItsFolderAndStopsIt) {
    TemporaryDirectory services;
    const std::string name = "dev.zorvane.WendarFixtureProbe";
    writeFile(services.file(name + ".service"),
              "[D-BUS Service]\nName=" + name + "\nExec=" + activationExecArgument(WENDAR_DBUS_PROBE_SERVICE) + " " +
                  name + "\n",
              0644);
    pid_t service = 0;
    {
        PrivateSessionBus bus(services.path());
        EXPECT_EQ(bus.serviceDirectory(), services.path());
        EXPECT_EQ(gdbusCall({"--dest", name, "--object-path", "/dev/zorvane/WendarFixtureProbe", "--method",
                             "dev.zorvane.WendarFixtureProbe.Ping"}),
                  "('pong',)");
        service = bus.processOf(name);
        EXPECT_TRUE(processAlive(service));
        EXPECT_THAT(bus.log(), HasSubstr("probe service " + std::to_string(service) + " owns " + name));
    }
    EXPECT_TRUE(processGoneSoon(service));
}

TEST(PrivateSessionBusTest, DefaultServiceDirectoryIsInTheBuildTree) {
    {
        ScopedEnvironmentVariable build("WENDAR_BUILD_DIR", "/some/build");
        EXPECT_EQ(PrivateSessionBus::defaultServiceDirectory(), "/some/build/dbus-services");
    }
    ScopedEnvironmentVariable noBuild("WENDAR_BUILD_DIR", std::nullopt);
    // The test executable sits in <build>/tests.
    const auto folder = PrivateSessionBus::defaultServiceDirectory();
    EXPECT_THAT(folder, ::testing::EndsWith("/dbus-services"));
    EXPECT_TRUE(exists(folder.substr(0, folder.rfind('/')) + "/tests"));
}

// ------------------------------------------------------ the test program's bus

// Whatever bus the suite was started under, each test program runs on a
// session bus of its own (see wendar_test) that can start no service: the
// machine's desktop services (the portals, the accessibility bus, dconf, the
// keyring) run in the running user's home and write there.
TEST(SuiteSessionBusTest, TheTestProgramsSessionBusStartsNoService) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr) << "run the test through ctest, which gives it a session bus";
    EXPECT_EQ(gdbusCall({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                         "--method", "org.freedesktop.DBus.ListActivatableNames"}),
              "(['org.freedesktop.DBus'],)");
}

// ----------------------------------------------------- the test program's folder

// Whatever TMPDIR the suite runs with (a build agent's long work folder, a
// folder with a space), each program gets a folder of its own where the
// sockets its tests make fit (a unix socket's path may have 107 bytes, and the
// deepest the tests make lies 72 characters below the folder, as made here),
// its bus listens and GoogleTest keeps what it captures; a TMPDIR that will do
// is the one used. The folder goes when the program ends.
TEST(TestProgramFolderTest, EveryTemporaryFolderGivesTheProgramAFolderItsSocketsFitIn) {
    TemporaryDirectory outer("wendar-tmpdir-");
    std::string longFolder = outer.path() + "/";
    longFolder.resize(64, 'x');
    ASSERT_EQ(longFolder.size(), 64u);
    const std::string withSpace = outer.file("with space");
    std::filesystem::create_directories(longFolder);
    std::filesystem::create_directories(withSpace);
    const std::string deepestSocket = "/wendar-home-XXXXXX/Library/dev.zorvane.Wendar/repository_updates.sock";
    ASSERT_EQ(deepestSocket.size(), 70u);
    TemporaryDirectory logs("wendar-logs-");

    for (const auto& [temporary, programFolders] :
         {std::pair{longFolder, std::string("/tmp")}, {withSpace, "/tmp"}, {std::string("/var/tmp"), "/var/tmp"}}) {
        SCOPED_TRACE("TMPDIR=" + temporary);
        ChildProcess::Options options;
        options.setEnvironment = {{"TMPDIR", temporary}, {"WENDAR_DEEPEST_SOCKET", deepestSocket}};
        const auto run = ChildProcess::run(
            {WENDAR_RUN_TEST_PROGRAM, logs.file("program"), "sh", "-c",
             "echo \"$TMPDIR\" && echo \"$TEST_TMPDIR\" && "
             "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
             "--method org.freedesktop.DBus.GetId >/dev/null && "
             "python3 -c 'import os, socket; path = os.environ[\"TMPDIR\"] + os.environ[\"WENDAR_DEEPEST_SOCKET\"]; "
             "os.makedirs(os.path.dirname(path)); socket.socket(socket.AF_UNIX).bind(path)'"},
            options);
        ASSERT_EQ(run.exitStatus, 0) << run.standardOutput;
        std::istringstream lines(run.standardOutput);
        std::string programFolder;
        std::string gtestFolder;
        std::getline(lines, programFolder);
        std::getline(lines, gtestFolder);
        EXPECT_EQ(std::filesystem::path(programFolder).parent_path(), programFolders);
        EXPECT_LE(programFolder.size() + deepestSocket.size(), 107u) << programFolder;
        EXPECT_EQ(gtestFolder, programFolder);
        EXPECT_FALSE(exists(programFolder));
    }
    // Nothing was left in the folders that were passed over.
    EXPECT_TRUE(std::filesystem::is_empty(longFolder));
    EXPECT_TRUE(std::filesystem::is_empty(withSpace));
}

// Each rule of program-folder-base.sh refuses a TMPDIR by itself: every row
// but the first breaks exactly one, and the first, which breaks none, is
// taken. The script is given the rows' folder as its standard input, so that
// "/dev/stdin/<name>" names a folder in it by a path short enough for the
// rules whatever TMPDIR this test has.
TEST(TestProgramFolderTest, EachRuleAloneRefusesATemporaryFolder) {
    TemporaryDirectory folder("wendar-rules-");
    ::chmod(folder.path().c_str(), 0755);
    // The modes set whatever the caller's umask, which a mkdir's would follow.
    for (const std::string name : {"abcde", "abcdef", "a b", "closed", "closed/m"}) {
        ASSERT_EQ(::mkdir(folder.file(name).c_str(), 0755), 0) << name;
        ::chmod(folder.file(name).c_str(), 0755);
    }
    ::chmod(folder.file("closed").c_str(), 0700);
    struct Row {
        std::string name;
        std::string through; // the folder the script reads as /dev/stdin
        std::string temporary;
        bool taken;
    };
    for (const Row& row : std::vector<Row>{
             {"16 plain characters under folders everyone passes through", folder.path(), "/dev/stdin/abcde", true},
             {"17 characters: too long", folder.path(), "/dev/stdin/abcdef", false},
             {"a space: not for a bus address", folder.path(), "/dev/stdin/a b", false},
             {"a parent that only its owner passes through", folder.file("closed"), "/dev/stdin/m", false},
         }) {
        SCOPED_TRACE(row.name);
        ChildProcess::Options options;
        options.setEnvironment = {{"TMPDIR", row.temporary}};
        const auto run = ChildProcess::run({"sh", "-c", "exec \"$0\" <\"$1\"", WENDAR_PROGRAM_FOLDER_BASE, row.through},
                                           options);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.standardOutput, (row.taken ? row.temporary : "/tmp") + "\n");
    }
}

// ---------------------------------------------------- the test program's language

// Tests compare the toolkit's texts as they are untranslated, whatever
// language the suite runs in (the caller's LANG, LC_ALL or LANGUAGE); the rest
// of the caller's locale stays, and a program a test starts with a locale of
// its own has it. Shown by the translations of GTK and libadwaita and by how
// "i" goes to upper case, which in Turkish is not "I".
TEST(TestProgramLocaleTest, TheToolkitsTextsAreUntranslatedAndTheRestOfTheLocaleStays) {
    if (locale_t turkish = ::newlocale(LC_ALL_MASK, "tr_TR.UTF-8", nullptr)) {
        ::freelocale(turkish);
    } else {
        GTEST_SKIP() << "no tr_TR.UTF-8 locale here";
    }
    struct Case {
        std::vector<std::pair<std::string, std::string>> caller;
        std::string upperCaseI; // in the program, and in one it starts with LANG=tr_TR.UTF-8
    };
    const std::vector<Case> cases = {
        {{}, "I i"},
        {{{"LANG", "tr_TR.UTF-8"}, {"LANGUAGE", "tr"}}, "i i"},
        {{{"LC_ALL", "tr_TR.UTF-8"}, {"LANGUAGE", "tr:de"}}, "i i"},
        {{{"LC_ALL", "C.UTF-8"}, {"LC_MESSAGES", "tr_TR.UTF-8"}}, "I i"},
        {{{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "tr_TR.UTF-8"}, {"LC_CTYPE", "tr_TR.UTF-8"}}, "i i"},
    };
    const std::string script = "gettext -d gtk40 --context='keyboard label' Tab && echo && "
                               "gettext -d libadwaita About && echo && "
                               "printf i | tr '[:lower:]' '[:upper:]' && printf ' ' && "
                               "printf i | env LANG=tr_TR.UTF-8 tr '[:lower:]' '[:upper:]' && echo";
    TemporaryDirectory logs("wendar-logs-");
    for (const Case& c : cases) {
        std::string caller;
        for (const auto& [name, value] : c.caller) {
            caller += name + "=" + value + " ";
        }
        SCOPED_TRACE(caller);
        ChildProcess::Options options;
        options.unsetEnvironment = {"LANG",       "LANGUAGE",   "LC_ALL",  "LC_CTYPE",   "LC_MESSAGES",
                                    "LC_COLLATE", "LC_NUMERIC", "LC_TIME", "LC_MONETARY"};
        options.setEnvironment = c.caller;
        const auto run =
            ChildProcess::run({WENDAR_RUN_TEST_PROGRAM, logs.file("program"), "sh", "-c", script}, options);
        ASSERT_EQ(run.exitStatus, 0) << run.standardError;
        EXPECT_EQ(run.standardOutput, "Tab\nAbout\n" + c.upperCaseI + "\n");
    }
}

// ------------------------------------------------ choosing the next process number

// Only a program in the PID namespace that in-own-pid-namespace.sh made for it
// may rewind the counter of process numbers. This program runs where every
// other program on the machine draws from the counter: whatever its environment
// says, it never rewinds it. (The number asked for is the one the counter gives
// next anyway, so a program that did rewind would change nothing.)
TEST(NextProcessNumberTest, AProgramOutsideItsOwnPIDNamespaceNeverChoosesTheNumber) {
    std::error_code error;
    const std::string here = std::filesystem::read_symlink("/proc/self/ns/pid", error).string();
    ASSERT_FALSE(error) << error.message();
    for (const std::optional<std::string>& mark :
         {std::optional<std::string>(), std::optional<std::string>("1"), std::optional<std::string>(here)}) {
        SCOPED_TRACE("WENDAR_OWN_PID_NAMESPACE=" + mark.value_or("(unset)"));
        ScopedEnvironmentVariable variable("WENDAR_OWN_PID_NAMESPACE", mark);
        const pid_t next = std::stoi(fileContents("/proc/sys/kernel/ns_last_pid")) + 1;
        EXPECT_FALSE(chooseNextProcessNumber(next));
    }
}

// ---------------------------------------------------------------- XvfbDisplay

TEST(XvfbDisplayTest, ServesXClientsAndSetsDisplay) {
    ScopedEnvironmentVariable outer("DISPLAY", ":outer");
    std::string display;
    pid_t serverPid = 0;
    {
        XvfbDisplay first;
        XvfbDisplay second;
        display = first.display();
        EXPECT_THAT(display, ::testing::MatchesRegex(":[0-9]+"));
        EXPECT_NE(second.display(), display);
        EXPECT_EQ(std::string(std::getenv("DISPLAY")), second.display());

        const auto info = ChildProcess::checkedOutput({"xdpyinfo", "-display", display});
        EXPECT_THAT(info, HasSubstr("name of display:    " + display));
        EXPECT_THAT(info, HasSubstr("dimensions:    1280x1024 pixels"));
        EXPECT_THAT(ChildProcess::checkedOutput({"xdpyinfo"}),
                    HasSubstr("name of display:    " + second.display()));
        // The display number may go to another test executable afterwards, so
        // the server's end is checked by its pid.
        serverPid = first.pid();
        ASSERT_TRUE(processAlive(serverPid));
    }
    EXPECT_EQ(std::string(std::getenv("DISPLAY")), ":outer");
    EXPECT_TRUE(processGoneSoon(serverPid));
}

} // namespace
} // namespace wendar::test
