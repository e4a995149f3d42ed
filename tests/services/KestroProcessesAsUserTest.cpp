// GetSSHConfig, the SSH identity files and the backend files against the real
// OpenSSH client and real folders. All find the home folder through the
// password database, so the whole chain runs as a throwaway user with a home
// of its own: a session bus of that user (dbus-run-session) activates the
// processes service, and a probe calls it as the application would. The user
// runs copies of the service (with its resources, laid out as in the build)
// and of the probe: the build may lie where no one else can enter, and what is
// made for the user gets the modes it needs whatever the umask.

#include "tests/support/ActivationExecArgument.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CopyForAnotherUser.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThrowawayUser.h"
#include "tests/support/WriteFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace wendar::test;
using nlohmann::json;

namespace {


class KestroProcessesAsUserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base = new TemporaryDirectory("wendar-user-");
        chmod(base->path().c_str(), 0755);
        const std::string services = base->file("services");
        copyForAnotherUser(WENDAR_KESTRO_PROCESSES, services + "/bin/KestroProcesses");
        copyForAnotherUser(WENDAR_RESOURCES, services + "/share/wendar/resources");
        copyForAnotherUser(WENDAR_SERVICES_PROBE, base->file("probe"));
        probe = base->file("probe");
        user = new ThrowawayUser(base->file("home"));
        ssh = user->home() + "/.ssh";
        std::filesystem::create_directory(ssh);
        writeFile(ssh + "/config", "Host devbox\n"
                                   "  HostName DevBox.Example\n"
                                   "  User dev\n"
                                   "  Port 2222\n"
                                   "  IdentityFile ~/.ssh/id_ed25519\n"
                                   "  IdentityFile ~/.ssh/id_rsa\n"
                                   "  UserKnownHostsFile ~/.ssh/known_hosts ~/.ssh/known_hosts2\n");
        writeFile(ssh + "/id_rsa", "PRIVATE RSA\n");
        writeFile(ssh + "/id_rsa.pub", "PUBLIC RSA\n");
        // Evaluated only if a destination could smuggle "-F" in as an option.
        writeFile(user->home() + "/evil.conf", "Match exec \"touch " + user->home() + "/marker\"\n  User evil\n");
        for (const auto& path : {ssh, ssh + "/config", ssh + "/id_rsa", ssh + "/id_rsa.pub",
                                 user->home() + "/evil.conf"}) {
            EXPECT_EQ(chown(path.c_str(), user->uid(), user->gid()), 0);
        }
        chmod(ssh.c_str(), 0700);
        // The suite makes the backends folder as root; the user reads it.
        std::string backends = user->home();
        for (const char* folder : {"Library", "dev.zorvane.Wendar", "backends", "v0"}) {
            backends += std::string("/") + folder;
            std::filesystem::create_directory(backends);
            chmod(backends.c_str(), 0755);
        }
        writeFile(backends + "/pkg.tar", "PACKAGE", 0644);
        chmod((ssh + "/config").c_str(), 0600);

        // The user's bus starts the copy of the service.
        std::filesystem::create_directory(services + "/dbus-services");
        chmod((services + "/dbus-services").c_str(), 0755);
        writeFile(services + "/dbus-services/dev.zorvane.KestroProcesses.service",
                  "[D-BUS Service]\nName=dev.zorvane.KestroProcesses\nExec=" +
                      activationExecArgument(services + "/bin/KestroProcesses") + "\n",
                  0644);
        busConfig = base->file("bus.conf");
        writeFile(busConfig,
                  "<busconfig>\n"
                  "  <type>session</type>\n"
                  "  <listen>unix:tmpdir=/tmp</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <servicedir>" + services + "/dbus-services</servicedir>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n",
                  0644);
    }

    static void TearDownTestSuite() {
        delete user;
        delete base;
    }

    // One answer per (command, argument), from one run of the probe on a
    // private session bus of the user.
    static std::vector<json> ask(const std::vector<std::pair<std::string, std::string>>& requests) {
        std::vector<std::string> command{"runuser", "-u", user->name(), "--", "dbus-run-session",
                                         "--config-file=" + busConfig, "--", probe};
        for (const auto& [name, argument] : requests) {
            command.push_back(name);
            command.push_back(argument);
        }
        ChildProcess::Options options;
        options.unsetEnvironment = {"DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK"};
        options.workingDirectory = user->home();
        ChildProcess::Result result = ChildProcess::run(command, options);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        std::vector<json> answers;
        std::istringstream lines(result.standardOutput);
        for (std::string line; std::getline(lines, line);) {
            answers.push_back(json::parse(line));
        }
        EXPECT_EQ(answers.size(), requests.size()) << result.standardOutput << result.standardError;
        answers.resize(requests.size());
        return answers;
    }

    // What the SSH tool itself says when the user runs it on destination.
    static ChildProcess::Result sshItself(const std::string& destination) {
        return ChildProcess::run({"runuser", "-u", user->name(), "--", "/usr/bin/ssh", "-G", "--", destination});
    }

    static TemporaryDirectory* base;
    static ThrowawayUser* user;
    static std::string probe;
    static std::string ssh;
    static std::string busConfig;
};

TemporaryDirectory* KestroProcessesAsUserTest::base = nullptr;
ThrowawayUser* KestroProcessesAsUserTest::user = nullptr;
std::string KestroProcessesAsUserTest::probe;
std::string KestroProcessesAsUserTest::ssh;
std::string KestroProcessesAsUserTest::busConfig;

} // namespace

TEST_F(KestroProcessesAsUserTest, SSHConfigurationOfDestinations) {
    const std::string evil = "-F" + user->home() + "/evil.conf";
    auto answers = ask({{"config", "devbox"}, {"config", "bad'host"}, {"config", evil}});

    json expected = {{"hostname", "devbox.example"},
                     {"port", 2222},
                     {"user", "dev"},
                     {"identityFiles", {ssh + "/id_ed25519", ssh + "/id_rsa"}},
                     {"existingIdentityFile", ssh + "/id_rsa"},
                     {"knownHostsFile", ssh + "/known_hosts"}};
    EXPECT_EQ(answers[0], json({{"value", expected}}));

    // A destination that the tool refuses: its own exit status and words.
    for (const auto& [answer, destination] : {std::pair{answers[1], std::string("bad'host")}, {answers[2], evil}}) {
        SCOPED_TRACE(destination);
        ChildProcess::Result direct = sshItself(destination);
        ASSERT_NE(direct.exitStatus, 0);
        EXPECT_EQ(answer, json({{"error",
                                 {{"domain", "KestroProcesses"},
                                  {"code", direct.exitStatus},
                                  {"description", direct.standardError}}}}));
    }
    // The destination beginning with "-" stayed a destination.
    EXPECT_FALSE(std::filesystem::exists(user->home() + "/marker"));
}

TEST_F(KestroProcessesAsUserTest, IdentityFilesInTheUsersSSHFolder) {
    auto answers = ask({{"check", "id_rsa"},
                        {"check", "id_ed25519"},
                        {"check", "../home/.ssh/id_rsa"},
                        {"read", "id_rsa"},
                        {"read", "id_ed25519"},
                        {"read", "config/x"}});
    EXPECT_EQ(answers[0], json({{"value", true}}));
    EXPECT_EQ(answers[1], json({{"value", false}}));
    EXPECT_EQ(answers[2], json({{"value", false}}));
    EXPECT_EQ(answers[3], json({{"value", {{"publicKey", "PUBLIC RSA\n"}, {"privateKey", "PRIVATE RSA\n"}}}}));
    EXPECT_EQ(answers[4], json({{"error",
                                 {{"domain", "KestroProcesses"},
                                  {"code", 3},
                                  {"description", "Failed to read private key: No such file or directory"}}}}));
    EXPECT_EQ(answers[5],
              json({{"error", {{"domain", "KestroProcesses"}, {"code", 1}, {"description", "Invalid SSH filename"}}}}));
}

TEST_F(KestroProcessesAsUserTest, BackendFilesInTheUsersDataFolder) {
    auto answers = ask({{"backend-check", "v0"},
                        {"backend-check", "v1"},
                        {"backend-read", "v0/pkg.tar"},
                        {"backend-read", "../.ssh/id_rsa"}});
    EXPECT_EQ(answers[0], json({{"value", true}}));
    EXPECT_EQ(answers[1], json({{"value", false}}));
    EXPECT_EQ(answers[2], json({{"value", "PACKAGE"}}));
    EXPECT_EQ(answers[3],
              json({{"error", {{"domain", "KestroProcesses"}, {"code", 1}, {"description", "Invalid package path"}}}}));
}

// The kit that the build packs among the resources lands in the user's
// Library/Developer/Wendar, also over an earlier installation.
TEST_F(KestroProcessesAsUserTest, DeveloperKitInstallsIntoTheUsersLibrary) {
    const std::string kit = user->home() + "/Library/Developer/Wendar/KestroframeDevKit";
    // The suite made the Library folder as root; the user's own is the user's.
    ASSERT_EQ(chown((user->home() + "/Library").c_str(), user->uid(), user->gid()), 0);
    auto answers = ask({{"devkit-install", ""}, {"devkit-install", ""}});
    EXPECT_EQ(answers[0], json({{"value", kit}}));
    EXPECT_EQ(answers[1], json({{"value", kit}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(kit + "/Package.swift"));
    struct stat info {};
    ASSERT_EQ(stat(kit.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user->uid());
    // No staging folder is left beside the kit.
    for (const auto& entry : std::filesystem::directory_iterator(user->home() + "/Library/Developer/Wendar")) {
        EXPECT_EQ(entry.path().filename(), "KestroframeDevKit");
    }
}
