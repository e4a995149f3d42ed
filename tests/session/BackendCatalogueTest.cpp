// The backend catalogue on its own: repositories served over loopback HTTP with
// real web-app databases (made with the sqlite3 tool), read into definitions;
// repositories that are missing or hold no database, remote ones and local
// ones read by the processes service on a private bus; definitions that may
// not reach an agent command line.

#include "app/session/BackendCatalogue.h"

#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/ScriptedKestroSSH.h"
#include "tests/support/PrivateHomeFolder.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ProgramPrivateHome.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/UncoveredHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

using namespace wendar;
using namespace wendar::test;
using Source = BackendCatalogue::RepositorySource;

namespace {

// Local repositories live below the home folder of the password database, where
// the processes service reads them: the whole program runs with a private
// home, made before any test starts a thread or a bus.
[[maybe_unused]] const auto* registered = useProgramPrivateHome();

class BackendCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two repositories defining "web", one with definitions that may not
        // travel, one without a database and one whose database is no database.
        makeBackendDatabase(folder.file("www/first/v0/webapps.db"),
                            backendRow("web", "Web One", "web.tar", 8001, "'2024-01-02'") +
                                backendRow("docs", "Docs", "/elsewhere/docs.tar", 8002, "'2024-01-03'") +
                                backendRow("bad id", "Spaced", "bad.tar", 8003, "'2024-01-04'") +
                                "INSERT INTO webapps VALUES ('split', 'Split', 's', '1.0', 'split.tar', "
                                "'echo one' || char(10) || 'echo two', '2024-01-05');\n");
        makeBackendDatabase(folder.file("www/second/v0/webapps.db"),
                            backendRow("web", "Web Two", "pkg/web.tar", 8004, "'2024-02-01'"));
        writeTextFile(folder.file("www/broken/v0/webapps.db"), "this is not a database");
        ASSERT_TRUE(servesFile(server, "/first/v0/webapps.db"));
    }

    URL repository(const std::string& name) const { return *URL::parse(server.origin() + "/" + name); }

    BackendCatalogue::Contents read(std::vector<URL> urls) {
        logged.clear();
        return blockOn(BackendCatalogue::read(std::move(urls), KestroProcessesClient(),
                                              [this](const std::string& line) { logged.push_back(line); }));
    }
    bool wasLogged(const std::string& start) const {
        return std::any_of(logged.begin(), logged.end(), [&](const std::string& line) { return line.starts_with(start); });
    }

    TemporaryDirectory folder{"wendar-catalogue-"};
    ScopedEnvironmentVariable cache{"XDG_CACHE_HOME", folder.file("cache")};
    LoopbackHttpServer server{folder.file("www")};
    std::vector<std::string> logged;
};

} // namespace

TEST_F(BackendCatalogueTest, DefinitionsComeFromEveryRepositoryAndTheLaterOneWins) {
    const URL first = repository("first");
    const URL second = repository("second");
    BackendCatalogue::Contents contents = read({first});

    ASSERT_EQ(contents.definitions.size(), 2u);
    const auto& web = contents.definitions.at("web");
    EXPECT_EQ(web.displayName, "Web One");
    EXPECT_EQ(web.packageURL.absoluteString(), server.origin() + "/first/v0/web.tar");
    EXPECT_EQ(web.buildCommands, (std::vector<std::string>{"mkdir -p www", "cp page.in www/index.html"}));
    EXPECT_EQ(contents.definitions.at("docs").packageURL.absoluteString(), server.origin() + "/elsewhere/docs.tar");
    EXPECT_EQ(contents.sources.at("web"), Source::remote(first));
    EXPECT_TRUE(contents.failures.empty());
    // The identifier with a space and the command with a line break never get in.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [&](const std::string& line) {
                                return line == "Skipping unsafe backend definition in repository " +
                                                   first.absoluteString();
                            }),
              2);
    // The downloaded database is gone once it was read.
    EXPECT_TRUE(std::filesystem::is_empty(BackendCatalogue::downloadedRepositoryFolder()));

    contents = read({first, second});
    EXPECT_EQ(contents.definitions.at("web").displayName, "Web Two");
    EXPECT_EQ(contents.definitions.at("web").packageURL.absoluteString(), server.origin() + "/second/v0/pkg/web.tar");
    EXPECT_EQ(contents.sources.at("web"), Source::remote(second));
    EXPECT_EQ(contents.sources.at("docs"), Source::remote(first));
}

// A repository that cannot be read adds nothing and is named in the failures;
// the others are read all the same.
TEST_F(BackendCatalogueTest, ARepositoryThatCannotBeReadIsLoggedAndTheOthersAreRead) {
    struct Case {
        const char* name;
        std::string repository;
    };
    for (const Case& c : {Case{"no database served", "missing"}, Case{"not a database", "broken"}}) {
        SCOPED_TRACE(c.name);
        const URL bad = repository(c.repository);
        BackendCatalogue::Contents contents = read({bad, repository("second")});
        EXPECT_EQ(contents.definitions.size(), 1u);
        EXPECT_EQ(contents.definitions.at("web").displayName, "Web Two");
        ASSERT_EQ(contents.failures.size(), 1u);
        EXPECT_FALSE(contents.failures.at(bad).empty());
        EXPECT_TRUE(wasLogged("Failed to load backend repository at " + bad.absoluteString() + "/v0/webapps.db: "));
        EXPECT_TRUE(std::filesystem::is_empty(BackendCatalogue::downloadedRepositoryFolder()) ||
                    !std::filesystem::exists(BackendCatalogue::downloadedRepositoryFolder()));
    }
}

TEST_F(BackendCatalogueTest, NewRepositoriesForgetWhatWasReadOfTheOldOnes) {
    BackendCatalogue catalogue;
    const URL first = repository("first");
    catalogue.setRepositoryURLs({first});
    EXPECT_FALSE(catalogue.isLoaded());
    catalogue.apply(read(catalogue.repositoryURLs()));
    EXPECT_TRUE(catalogue.isLoaded());
    EXPECT_EQ(catalogue.definitions().size(), 2u);
    EXPECT_EQ(catalogue.sources().size(), 2u);

    catalogue.setRepositoryURLs({repository("missing")});
    EXPECT_FALSE(catalogue.isLoaded());
    EXPECT_TRUE(catalogue.definitions().empty());
    EXPECT_TRUE(catalogue.sources().empty());
    catalogue.apply(read(catalogue.repositoryURLs()));
    EXPECT_TRUE(catalogue.definitions().empty());
    EXPECT_EQ(catalogue.failures().size(), 1u);
}

TEST(BackendCatalogueNames, PlainIdentifiersAndPackagePaths) {
    struct Case {
        std::string identifier;
        bool plain;
    };
    for (const Case& c : {Case{"web", true}, Case{"my.app_2-x", true}, Case{"", false}, Case{".hidden", false},
                          Case{"-flag", false}, Case{"a b", false}, Case{"a;b", false}, Case{std::string(200, 'a'), true},
                          Case{std::string(201, 'a'), false}}) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(BackendCatalogue::isPlainBackendIdentifier(c.identifier), c.plain);
    }
    const std::string backends = "/home/u/Library/dev.zorvane.Wendar/backends/";
    struct PathCase {
        std::string path;
        std::optional<std::string> relative;
    };
    for (const PathCase& c : {PathCase{backends + "v0/notes.tar", std::string("v0/notes.tar")},
                              PathCase{backends + "v0/../notes.tar", std::string("notes.tar")},
                              PathCase{backends + "../outside.tar", std::nullopt},
                              PathCase{"/tmp/notes.tar", std::nullopt}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BackendCatalogue::backendsRelativePackagePath(URL::fileURL(c.path, false)), c.relative);
    }
}

// A local repository is read by the processes service. A folder without a
// database is an empty repository; a database that cannot be read, and a
// service that cannot be reached, are failures of that repository, as a remote
// repository's are.
TEST(BackendCatalogueLocalRepository, OnlyAMissingDatabaseIsAnEmptyRepository) {
    useTemporaryDefaults(); // local identifiers take the user's local backend id from the defaults
    const std::string databaseFailure = "Failed to load local repository at ";
    struct Case {
        const char* name;
        std::function<void(const std::string& database)> make;
        bool services;
        size_t definitions;
        bool failed;
    };
    const Case cases[] = {
        {"no database yet", [](const std::string&) {}, true, 0, false},
        {"a database",
         [](const std::string& database) { makeBackendDatabase(database, backendRow("notes", "Notes", "n.tar", 1, "0")); },
         true, 1, false},
        {"no database but text", [](const std::string& database) { writeTextFile(database, "not a database"); }, true,
         0, true},
        {"a folder in its place",
         [](const std::string& database) { std::filesystem::create_directories(database); }, true, 0, true},
        {"no processes service", [](const std::string&) {}, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLocalRepository local;
        const std::string database = local.base() + "/webapps.db";
        c.make(database);
        TemporaryDirectory noServices("wendar-no-services-");
        PrivateSessionBus bus(c.services ? PrivateSessionBus::defaultServiceDirectory() : noServices.path());
        const URL repository = URL::fileURL(local.path(), true);
        std::vector<std::string> logged;
        BackendCatalogue::Contents contents = blockOn(BackendCatalogue::read(
            {repository}, KestroProcessesClient(), [&](const std::string& line) { logged.push_back(line); }));

        EXPECT_EQ(contents.definitions.size(), c.definitions);
        EXPECT_EQ(contents.failures.count(repository), c.failed ? 1u : 0u);
        if (c.failed) {
            EXPECT_FALSE(contents.failures.at(repository).empty());
        }
        // The line names the database that was (or would have been) read: without
        // the service's answer there is no "v0" folder to look in.
        const std::string named = c.services ? database : local.path() + "/webapps.db";
        const bool loggedFailure = std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.starts_with(databaseFailure + named + ": ");
        });
        EXPECT_EQ(loggedFailure, c.failed) << ::testing::PrintToString(logged);
    }
}

// The local repository fixture writes only into a private home. Shown from a
// thread that puts another folder over the home, where no PrivateHomeFolder
// covers it, so that a fixture that wrote anyway writes there.
TEST(BackendCatalogueLocalRepository, TheFixtureRefusesAHomeThatNoPrivateHomeCovers) {
    ASSERT_TRUE(PrivateHomeFolder::coversHome());
    {
        ScopedLocalRepository local;
        EXPECT_TRUE(local.path().starts_with(programPrivateHome()->path() + "/Library/dev.zorvane.Wendar/backends/"))
            << local.path();
    }
    TemporaryDirectory uncovered("wendar-home-");
    const std::string outcome =
        outcomeWithTheHomeUncovered(programPrivateHome()->path(), uncovered.path(), [] {
            ScopedLocalRepository local;
            return "made " + local.path();
        });
    EXPECT_EQ(outcome,
              "refusing to make a local repository in ~/Library/dev.zorvane.Wendar/backends: no private "
              "home folder is in place, so it is the running user's own");
    EXPECT_FALSE(std::filesystem::exists(uncovered.file("Library")));
}
