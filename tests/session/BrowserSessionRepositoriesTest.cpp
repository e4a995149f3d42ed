// The backend catalogue's repositories as the session reaches them: where the
// default repositories keep their databases, and how a downloaded database is
// kept while it is read.

#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/BrowserSessionAgentTestSupport.h"
#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

#include "app/session/BackendRepositorySettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/values/PrivateFileWriting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

mode_t permissions(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

size_t entryCount(const std::string& folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        count++;
    }
    return count;
}

class BrowserSessionRepositoriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryDefaults();
        withoutServices();
    }
    void TearDown() override {
        // Later tests of this program expect no repositories.
        settings.defaults.set(DefaultsValue(DefaultsValue::Array{}), settings.repositoriesKey);
        settings.defaults.removeObject(settings.localBackendsEnabledKey);
    }
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    TemporaryDirectory folder{"wendar-repositories-"};
};

} // namespace

TEST_F(BrowserSessionRepositoriesTest, TheDefaultRepositoriesAreReadFromTheirV0Databases) {
    ScopedEnvironmentVariable home("HOME", folder.file("home"));
    settings.defaults.removeObject(settings.repositoriesKey);
    settings.defaults.set(true, settings.localBackendsEnabledKey);

    const std::vector<URL> defaults = settings.resolvedRepositoryURLs();
    ASSERT_EQ(defaults.size(), 2u);
    const URL remoteBase = BackendCatalogue::repositoryBaseFolder(defaults[0], true);
    EXPECT_EQ(remoteBase.appendingPathComponent(BackendCatalogue::repositoryDatabaseFileName).absoluteString(),
              "https://backends.wendar.dev/v0/webapps.db");

    // The local default is the backends folder; its "v0" folder is made with it,
    // so the session reads <backends>/v0/webapps.db and the packages beside it.
    const std::string backends = folder.file("home") + "/Library/dev.zorvane.Wendar/backends";
    ASSERT_TRUE(defaults[1].isFileURL());
    EXPECT_EQ(defaults[1].absoluteString(), "file://" + backends + "/");
    ASSERT_TRUE(fs::is_directory(backends + "/v0"));
    const URL localBase = BackendCatalogue::repositoryBaseFolder(defaults[1], true);
    EXPECT_EQ(localBase.appendingPathComponent(BackendCatalogue::repositoryDatabaseFileName).path(),
              backends + "/v0/webapps.db");
    EXPECT_EQ(BackendCatalogue::backendsRelativePackagePath(localBase.appendingPathComponent("notes.tar")),
              std::optional<std::string>("v0/notes.tar"));
}

TEST_F(BrowserSessionRepositoriesTest, ADownloadedDatabaseIsKeptPrivateInTheCacheAndRemovedAfterItsRead) {
    ScopedEnvironmentVariable cache("XDG_CACHE_HOME", folder.file("cache"));
    ScopedEnvironmentVariable temporary("TMPDIR", folder.file("tmp"));
    fs::create_directories(folder.file("tmp"));
    makeBackendDatabase(folder.file("served/remote/v0/webapps.db"),
                        backendRow("notes", "Notes", "notes.tar", 8080, "'2025-01-01'"));
    LoopbackHttpServer server(folder.file("served"));
    ASSERT_TRUE(servesFile(server, "/remote/v0/webapps.db"));
    settings.defaults.set(DefaultsValue(DefaultsValue::Array{server.origin() + "/remote"}), settings.repositoriesKey);

    ScriptedKestroSSH peer;
    auto session = makeAttachedSession(peer, makeSavedServer("example.test"));
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return session->backendDefinitionsLoaded(); }, 30s));
    EXPECT_EQ(session->backendDefinitions().count("notes"), 1u);

    const std::string kept = BackendCatalogue::downloadedRepositoryFolder();
    EXPECT_EQ(kept, folder.file("cache") + "/wendar/repositories");
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(permissions(kept), 0700u);
    EXPECT_EQ(entryCount(kept), 0u) << "the database is removed once read";
    EXPECT_EQ(entryCount(folder.file("tmp")), 0u) << "nothing goes to the shared temporary folder";

    // A cache that cannot hold the folder fails this repository with its reason
    // and leaves nothing behind.
    fs::remove_all(folder.file("cache"));
    writeTextFile(folder.file("cache"), "a file where the cache folder belongs");
    testing::internal::CaptureStdout();
    session->reloadBackendRepositories(std::nullopt, false);
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return session->backendDefinitions().empty(); }, 30s));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Failed to load backend repository at " + server.origin() + "/remote/v0/webapps.db: create"),
              std::string::npos)
        << log;
    EXPECT_EQ(entryCount(folder.file("tmp")), 0u);
    EXPECT_TRUE(endSession(*session, peer)) << "the session kept its socket open";
}

// A reload that installs updates, for a repository folder that changed: of the
// backends whose package files lie in that folder, those missing on the server
// and those whose copy there differs from the repository's (or whose age there
// is unknown) are installed again, and the ones that ran start again once installed.
TEST_F(BrowserSessionRepositoriesTest,
       AnUpdateReinstallsTheChangedPackagesOfItsFolderAndRestartsTheRunningOnes) {
    using State = BrowserSession::AppBackendStatus::State;
    const std::string added = "1735689600000"; // 2025-01-01, when every backend below was added
    struct Case {
        std::string identifier;
        std::string package;            // the package path of its database row
        std::vector<std::string> agent; // what the agent reported before the reload
        bool started;                   // the user started it after those reports
        bool reinstalled;
        bool restarts;
    };
    const std::string packages = folder.file("packages");
    const Case cases[] = {
        {"missing", packages + "/missing.tar", {}, false, true, false},
        {"runningChanged", packages + "/runningChanged.tar", {"RUNNING pid=1 repo_ts=1"}, false, true, true},
        {"runningSame",
         packages + "/runningSame.tar",
         {"RUNNING pid=1 repo_ts=" + added},
         false,
         false,
         false},
        {"stoppedChanged", packages + "/stoppedChanged.tar", {"STOPPED repo_ts=1"}, false, true, false},
        {"stoppedSame", packages + "/stoppedSame.tar", {"STOPPED repo_ts=" + added}, false, false, false},
        {"startingOnlyLocal", packages + "/startingOnlyLocal.tar", {"STOPPED"}, true, true, true},
        {"stoppedOnlyLocal", packages + "/sub/stoppedOnlyLocal.tar", {"STOPPED"}, false, true, false},
        {"notInstalledAgain",
         packages + "/notInstalledAgain.tar",
         {"STOPPED repo_ts=" + added, "NOT_INSTALLED"},
         false,
         true,
         false},
        {"remotePackage", "remote.tar", {}, false, false, false},
        {"elsewhere", folder.file("elsewhere") + "/elsewhere.tar", {}, false, false, false},
        {"besideTheFolder", packages + "-old/besideTheFolder.tar", {}, false, false, false},
    };
    std::string rows;
    for (const Case& c : cases) {
        if (c.package.starts_with("/")) {
            writeTextFile(c.package, "PKG");
        }
        const std::string package = c.package.starts_with("/") ? "file://" + c.package : c.package;
        rows += "INSERT INTO webapps VALUES ('" + c.identifier + "', 'Name', 's', '1.0', '" + package +
                "', 'run', '2025-01-01');\n";
    }
    makeBackendDatabase(folder.file("served/remote/v0/webapps.db"), rows);
    LoopbackHttpServer server(folder.file("served"));
    ASSERT_TRUE(servesFile(server, "/remote/v0/webapps.db"));
    // The session starts without repositories, so that its agent connects first.
    settings.defaults.set(DefaultsValue(DefaultsValue::Array{}), settings.repositoriesKey);

    ScriptedKestroSSH peer;
    auto session = makeAttachedSession(peer, makeSavedServer("example.test"));
    connectAgentByRebuild(peer, session);
    session->setRepositoryURLs({*URL::parse(server.origin() + "/remote")});
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return session->backendDefinitionsLoaded(); }, 30s));
    for (const Case& c : cases) {
        for (const std::string& report : c.agent) {
            sendAgentBytes(peer, "STATE " + c.identifier + " " + report + "\n");
        }
        if (c.started) {
            ASSERT_TRUE(waitUntilDelivered());
            session->startBackend(c.identifier);
        }
    }
    ASSERT_TRUE(waitUntilDelivered());
    const std::map<std::string, BrowserSession::AppBackendStatus> before =
        session->backendStatusByIdentifier();
    ASSERT_EQ(before.at("startingOnlyLocal").state, State::starting());

    // The installs fail at once on this machine (the packages lie outside the
    // local backends folder), which shows which backends were installed.
    const State installFailed = State::error("Package path not in backends directory");
    testing::internal::CaptureStdout();
    session->reloadBackendRepositories(URL::fileURL(packages, true), true);
    // Bounded: a backend left out shows in its row below.
    DispatchQueue::runMainUntil(
        [&] {
            for (const Case& c : cases) {
                if (c.reinstalled &&
                    session->backendStatusByIdentifier().at(c.identifier).state != installFailed) {
                    return false;
                }
            }
            return true;
        },
        30s);
    idleFor(300ms); // no other install may follow
    testing::internal::GetCapturedStdout();
    while (peer.next(300ms)) {
        // the reload's STATUS questions and the earlier START
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        const auto& status = session->backendStatusByIdentifier().at(c.identifier);
        if (!c.reinstalled) {
            EXPECT_EQ(status, before.at(c.identifier));
            continue;
        }
        EXPECT_EQ(status.state, installFailed);
        // Once the agent says it is installed, a backend that ran is started again.
        sendAgentBytes(peer, "INSTALL_OK " + c.identifier + "\n");
        auto next = peer.next(300ms);
        const auto* line = next ? next->getIf<KestroSSHClientMessage::KestroAgentData>() : nullptr;
        EXPECT_EQ(line ? std::string(line->bytes.begin(), line->bytes.end()) : std::string("(nothing)"),
                  c.restarts ? "START " + c.identifier + "\n" : std::string("(nothing)"));
    }
    session->tearDown(true);
}

TEST(PrivateFileWriting, WritesOwnerOnlyFilesWholeOrNotAtAll) {
    TemporaryDirectory folder("wendar-private-file-");
    const mode_t previousMask = ::umask(0);
    const std::string path = folder.file("one.db");
    EXPECT_EQ(writePrivateFileAtomically(path, {1, 2, 3}), std::nullopt);
    EXPECT_EQ(permissions(path), 0600u);

    // Replacing keeps the mode, and no temporary file stays beside it.
    EXPECT_EQ(writePrivateFileAtomically(path, {4}), std::nullopt);
    EXPECT_EQ(fs::file_size(path), 1u);
    EXPECT_EQ(entryCount(folder.path()), 1u);

    EXPECT_EQ(createPrivateFolder(folder.file("a/b")), std::nullopt);
    EXPECT_EQ(permissions(folder.file("a")), 0700u);
    EXPECT_EQ(permissions(folder.file("a/b")), 0700u);
    ::umask(previousMask);

    // A folder that is not there: a clear failure, and no file.
    const auto failure = writePrivateFileAtomically(folder.file("missing/two.db"), {1});
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find(folder.file("missing")), std::string::npos) << *failure;
    EXPECT_FALSE(fs::exists(folder.file("missing")));
    EXPECT_TRUE(createPrivateFolder(path + "/below").has_value());
}
