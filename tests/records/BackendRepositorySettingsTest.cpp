/*
 * Tests the process-wide repository settings. They store repository texts and a local-backends
 * switch in the standard defaults, resolve them into URLs, normalise entered texts and post change
 * notifications. A global environment points HOME and XDG_CONFIG_HOME into a temporary folder
 * before the defaults are first made. Each test then clears both keys and the Library folder and
 * records the names of both notifications in posted. Delivery goes through the main queue, so
 * tests run it with runMainUntil before reading posted. Tables of cases drive the resolution,
 * saving and entry rules.
 */
#include "app/session/BackendRepositorySettings.h"

#include "platform/defaults/NotificationCenter.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace wendar {
namespace {

namespace fs = std::filesystem;
using Array = DefaultsValue::Array;

// The shared settings read the standard defaults, which are made once per
// process: HOME and XDG_CONFIG_HOME point into a throwaway folder before any test
// touches them.
class SettingsEnvironment : public ::testing::Environment {
public:
    // The folder must exist before the variables point into it. home/repo is made so that "~/repo"
    // cases resolve to an existing directory, which gains a trailing slash.
    void SetUp() override {
        folder = std::make_unique<test::TemporaryDirectory>("wendar-repositories-");
        home = std::make_unique<test::ScopedEnvironmentVariable>("HOME", folder->path() + "/home");
        config =
            std::make_unique<test::ScopedEnvironmentVariable>("XDG_CONFIG_HOME", folder->path() + "/config");
        fs::create_directories(folder->path() + "/home/repo");
    }
    // Tears down in reverse order: the variables are restored before the folder they point into is
    // removed.
    void TearDown() override {
        config.reset();
        home.reset();
        folder.reset();
    }
    // Static, so the free helpers below can reach the path without an environment instance.
    static inline std::unique_ptr<test::TemporaryDirectory> folder;
    std::unique_ptr<test::ScopedEnvironmentVariable> home, config;
};

// Runs at static initialisation. gtest then calls SetUp before the first test and owns the
// environment.
const auto* environment = ::testing::AddGlobalTestEnvironment(new SettingsEnvironment);

const std::string remote = "https://backends.wendar.dev";

// The temporary home directory that "~" expands to.
std::string homeFolder() {
    return SettingsEnvironment::folder->path() + "/home";
}
// The URL expected for the local repository, with a trailing slash. Resolving with the switch on
// also makes a v0 folder inside it.
std::string localFolderURL() {
    return "file://" + homeFolder() + "/Library/dev.zorvane.Wendar/backends/";
}

// Compares URLs as absolute strings, so a failing expectation prints readable text.
std::vector<std::string> texts(const std::vector<URL>& urls) {
    std::vector<std::string> result;
    for (const URL& url : urls) {
        result.push_back(url.absoluteString());
    }
    return result;
}

class BackendRepositorySettingsTest : public ::testing::Test {
protected:
    // A reference to the singleton, so stored values outlive each test; SetUp clears them for that
    // reason.
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();

    // Every test starts with nothing stored, the switch unset and no local folder.
    void SetUp() override {
        settings.defaults.removeObject(settings.repositoriesKey);
        settings.defaults.removeObject(settings.localBackendsEnabledKey);
        fs::remove_all(homeFolder() + "/Library");
        for (const char* name : {BackendRepositorySettings::BackendRepositoriesDidChangeNotification,
                                 BackendRepositorySettings::LocalBackendsEnabledDidChangeNotification}) {
            // Each observer captures this, so TearDown must remove the tokens before the fixture
            // is destroyed.
            tokens.push_back(NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this](const Notification& n) { posted.push_back(n.name); }));
        }
    }
    void TearDown() override {
        for (const auto& token : tokens) {
            NotificationCenter::defaultCenter().removeObserver(token);
        }
    }

    // The notifications posted so far, once the main queue has delivered them.
    std::vector<std::string> notifications(size_t expected) {
        // Runs the main queue until at least expected names have arrived. If that fails, the
        // expectation fails, and whatever did arrive is still returned so the caller's count check
        // shows the shortfall.
        EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return posted.size() >= expected; }));
        return posted;
    }

    // The raw array under the repositories key, read without any resolution.
    std::optional<Array> storedList() const { return settings.defaults.array(settings.repositoriesKey); }

    std::vector<NotificationObserverToken> tokens;
    std::vector<std::string> posted;
};

TEST_F(BackendRepositorySettingsTest, TheSharedInstanceUsesTheStandardDefaultsAndItsKeys) {
    // One instance for the whole process, whichever thread asks.
    std::vector<const BackendRepositorySettings*> seen(4, nullptr);
    std::vector<std::thread> askers;
    for (auto& slot : seen) {
        askers.emplace_back([&slot] { slot = &BackendRepositorySettings::shared(); });
    }
    for (auto& asker : askers) {
        asker.join();
    }
    EXPECT_EQ(seen, std::vector<const BackendRepositorySettings*>(4, &settings));
    EXPECT_EQ(&settings.defaults, &UserDefaults::standard());
    // The file path follows from XDG_CONFIG_HOME as set by the environment.
    EXPECT_EQ(UserDefaults::standard().filePath(), fs::path(SettingsEnvironment::folder->path()) / "config" /
                                                       "dev.zorvane.Wendar" / "defaults.json");

    // What the settings store is in the defaults file under its keys...
    settings.setLocalBackendsEnabled(true);
    settings.saveRepositoryStrings({"https://a.example/v0"});
    // Writes pending values to disk, so a separate instance reading the file sees them.
    ASSERT_TRUE(UserDefaults::standard().synchronize());
    // A second instance reads the file directly, which checks the literal key names on disk.
    const UserDefaults file(UserDefaults::FileLocation{UserDefaults::standard().filePath()});
    EXPECT_TRUE(file.boolean("LocalBackendsEnabled"));
    EXPECT_EQ(file.array("BackendRepositoryURLs"), Array{"https://a.example/v0"});

    // ...and what is stored under those keys is what they read.
    UserDefaults::standard().set(false, "LocalBackendsEnabled");
    UserDefaults::standard().set(Array{"https://b.example/v0", "file:///srv/local"}, "BackendRepositoryURLs");
    // With the switch off, the file URL is left out of the resolved list while it stays stored.
    EXPECT_EQ(texts(settings.resolvedRepositoryURLs()), std::vector<std::string>{"https://b.example/v0"});
    UserDefaults::standard().set(true, "LocalBackendsEnabled");
    EXPECT_EQ(texts(settings.resolvedRepositoryURLs()),
              (std::vector<std::string>{"https://b.example/v0", "file:///srv/local"}));
}

TEST_F(BackendRepositorySettingsTest, ResolvesTheStoredOrDefaultList) {
    // Ends in a slash because home/repo exists as a directory.
    const std::string repo = "file://" + homeFolder() + "/repo/";
    // The list mixes surrounding whitespace, a duplicate after trimming, blanks, a relative path,
    // a host with a space, missing and other absolute paths, and an absolute path equal to
    // "~/repo". With the switch on, the duplicate and the second form of repo collapse, and the
    // blanks and the bad host drop. That leaves five entries.
    const Array mixed{"  https://a.example/v0  ",
                      "~/repo",
                      "/srv/missing",
                      "https://a.example/v0",
                      "",
                      " \n\t ",
                      "relative/path",
                      "http://bad host/",
                      "file:///srv/other",
                      homeFolder() + "/repo"};
    struct Case {
        const char* what;
        std::optional<DefaultsValue> stored;
        std::optional<bool> localBackends;
        std::vector<std::string> resolved;
    };
    // Nothing stored falls back to the remote default, plus the local folder when the switch is
    // on. A stored empty list stays empty, with no fallback. A value that is not a list of strings
    // counts as nothing stored.
    const Case cases[] = {
        {"nothing stored, switch never set", std::nullopt, std::nullopt, {remote}},
        {"nothing stored, switch off", std::nullopt, false, {remote}},
        {"nothing stored, switch on", std::nullopt, true, {remote, localFolderURL()}},
        {"stored empty list, switch on", Array{}, true, {}},
        {"mixed list, switch off", mixed, false, {"https://a.example/v0", "relative/path"}},
        {"mixed list, switch on",
         mixed,
         true,
         {"https://a.example/v0", repo, "file:///srv/missing", "relative/path", "file:///srv/other"}},
        {"not a list", DefaultsValue("https://x.example/"), false, {remote}},
        {"a list with a number in it", Array{"https://x.example/", 5}, false, {remote}},
        {"a list with a list in it", Array{DefaultsValue(Array{"https://x.example/"})}, true, {remote, localFolderURL()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.defaults.removeObject(settings.repositoriesKey);
        settings.defaults.removeObject(settings.localBackendsEnabledKey);
        if (c.stored) {
            settings.defaults.set(*c.stored, settings.repositoriesKey);
        }
        if (c.localBackends) {
            settings.defaults.set(*c.localBackends, settings.localBackendsEnabledKey);
        }
        EXPECT_EQ(texts(settings.resolvedRepositoryURLs()), c.resolved);
        // Reading never rewrites what is stored.
        EXPECT_EQ(settings.defaults.object(settings.repositoriesKey), c.stored);
    }
    // Resolving with the switch on prepared the local folder.
    EXPECT_TRUE(fs::is_directory(homeFolder() + "/Library/dev.zorvane.Wendar/backends/v0"));
}

TEST_F(BackendRepositorySettingsTest, SavingNormalisesTheTextsAndAlwaysPosts) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        Array stored;
    };
    // Saving trims, expands "~", turns plain paths into file URLs with spaces escaped, and drops
    // blanks and unparseable texts. Duplicates go only when the absolute strings match exactly, so
    // case still counts. An all-blank input stores an empty array.
    const Case cases[] = {
        {"home path", {"  ~/repo  "}, {"file://" + homeFolder() + "/repo/"}},
        {"same absolute string twice",
         {"https://a.example/v0", " https://a.example/v0\n"},
         {"https://a.example/v0"}},
        {"case matters",
         {"https://a.example/v0", "https://A.example/v0"},
         {"https://a.example/v0", "https://A.example/v0"}},
        {"all blank", {"", "  ", "\n"}, {}},
        {"unparseable dropped", {"https://ok.example/", "https://no way/"}, {"https://ok.example/"}},
        {"plain absolute path", {"/srv/repo with space"}, {"file:///srv/repo%20with%20space"}},
    };
    // posted is never cleared between cases, so after the n-th save exactly n repository
    // notifications must have arrived.
    size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.saveRepositoryStrings(c.texts);
        EXPECT_EQ(storedList(), c.stored);
        ++expected;
        EXPECT_EQ(notifications(expected).size(), expected);
    }
    EXPECT_EQ(posted, std::vector<std::string>(expected, "BackendRepositoriesDidChangeNotification"));
    // Storing a file URL does not depend on the switch, which is off here.
    EXPECT_FALSE(settings.defaults.boolean(settings.localBackendsEnabledKey));
}

TEST_F(BackendRepositorySettingsTest, TheSwitchHidesFileURLsWithoutTouchingTheList) {
    settings.saveRepositoryStrings({"https://a.example/v0", "~/repo"});
    // Kept so the end of the test can show that toggling the switch twice leaves the stored array
    // unchanged.
    const auto stored = storedList();
    EXPECT_EQ(texts(settings.resolvedRepositoryURLs()), std::vector<std::string>{"https://a.example/v0"});

    settings.setLocalBackendsEnabled(true);
    EXPECT_EQ(texts(settings.resolvedRepositoryURLs()),
              (std::vector<std::string>{"https://a.example/v0", "file://" + homeFolder() + "/repo/"}));
    settings.setLocalBackendsEnabled(false);
    EXPECT_EQ(texts(settings.resolvedRepositoryURLs()), std::vector<std::string>{"https://a.example/v0"});
    EXPECT_EQ(storedList(), stored);

    // The save posts one repository change. Each switch change posts the switch notification
    // followed by a repository change, which makes five in this order.
    EXPECT_EQ(notifications(5), (std::vector<std::string>{
                                    "BackendRepositoriesDidChangeNotification",
                                    "LocalBackendsEnabledDidChangeNotification",
                                    "BackendRepositoriesDidChangeNotification",
                                    "LocalBackendsEnabledDidChangeNotification",
                                    "BackendRepositoriesDidChangeNotification",
                                }));
}

TEST_F(BackendRepositorySettingsTest, ObserversSeeTheNewValue) {
    std::optional<bool> seen;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        BackendRepositorySettings::BackendRepositoriesDidChangeNotification, nullptr,
        [&](const Notification&) { seen = settings.defaults.boolean(settings.localBackendsEnabledKey); });
    settings.setLocalBackendsEnabled(true);
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return seen.has_value(); }));
    EXPECT_EQ(seen, true);
    NotificationCenter::defaultCenter().removeObserver(token);
}

// Restoring writes the default list explicitly instead of removing the key. The local folder is
// included only when the switch is on. Notifications: save 1, restore 1, switch 2, restore 1,
// which makes 5.
TEST_F(BackendRepositorySettingsTest, RestoringTheDefaultsFollowsTheSwitch) {
    settings.saveRepositoryStrings({"https://a.example/v0"});
    settings.restoreDefaultRepositories();
    EXPECT_EQ(storedList(), Array{remote});

    settings.setLocalBackendsEnabled(true);
    settings.restoreDefaultRepositories();
    EXPECT_EQ(storedList(), (Array{remote, localFolderURL()}));
    EXPECT_EQ(settings.storedRepositoryStrings(), (std::vector<std::string>{remote, localFolderURL()}));
    EXPECT_EQ(notifications(5).size(), 5u);
}

// The failure goes to the system log: standard output carries the session's
// prefixed lines only.
TEST_F(BackendRepositorySettingsTest, ALocalFolderThatCannotBeMadeIsLeftOutAndNotWrittenToStandardOutput) {
    // Sets the switch straight in the defaults, so no notification is posted. A regular file named
    // Library then blocks making the local folder.
    settings.defaults.set(true, settings.localBackendsEnabledKey);
    fs::create_directories(homeFolder());
    std::ofstream(homeFolder() + "/Library") << "a file where the Library folder belongs";

    // Captures standard output around the resolution to show that the failure printed nothing
    // there.
    testing::internal::CaptureStdout();
    const auto resolved = texts(settings.resolvedRepositoryURLs());
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(resolved, std::vector<std::string>{remote});
    EXPECT_EQ(log, "");
    // With the folder impossible to make, the local URL is absent rather than pointing at nothing.
    EXPECT_EQ(settings.localRepositoryURL(), std::nullopt);
    fs::remove(homeFolder() + "/Library");

    // Something that already stands at a step counts as present.
    fs::create_directories(homeFolder() + "/Library/dev.zorvane.Wendar/backends");
    // A plain file standing at v0 counts as present, so the URL comes back.
    std::ofstream(homeFolder() + "/Library/dev.zorvane.Wendar/backends/v0") << "";
    EXPECT_EQ(settings.localRepositoryURL()->absoluteString(), localFolderURL());
}

TEST_F(BackendRepositorySettingsTest, TheEntryRule) {
    // "~" and "~/" expand to home, with a trailing slash only for an existing directory. A tilde
    // inside another URL or in "~name" form is kept as written, and so is relative text. A host
    // with a space, loose words and a lone ideographic space all yield nothing.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {" https://a.example/v0 ", "https://a.example/v0"},
        {"~/repo", "file://" + homeFolder() + "/repo/"},
        {"~", "file://" + homeFolder() + "/"},
        {"~/no such folder", "file://" + homeFolder() + "/no%20such%20folder"},
        {"file:///srv/x", "file:///srv/x"},
        {"ftp://h/~/x", "ftp://h/~/x"},
        {"relative/repo", "relative/repo"},
        {"~nobody-here/x", "~nobody-here/x"},
        {"http://a b/", std::nullopt},
        {"not a url", std::nullopt},
        {"\u3000", std::nullopt},
    };
    for (const auto& [entry, url] : cases) {
        const auto result = BackendRepositorySettings::repositoryURL(entry);
        // Maps the result to optional text, so an absent URL compares directly and the entry is
        // printed on failure.
        EXPECT_EQ(result ? std::optional(result->absoluteString()) : std::nullopt, url) << entry;
    }
}

} // namespace
} // namespace wendar
