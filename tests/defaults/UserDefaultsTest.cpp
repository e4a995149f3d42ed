/*
 * Tests a file-backed key-value store. Values are set, saved to a JSON file and read back through
 * a fresh instance on the same path. The fixture gives each test its own temporary folder, with
 * the file inside an app folder that does not exist yet. Other tests check the JSON forms for
 * dates and data, typed readers that convert between kinds, removal, and saves that leave no extra
 * files and use owner-only permissions. They also cover failure lines on stdout, moving a damaged
 * file aside, concurrent writers, the XDG path rules, and the shared instance writing pending
 * changes at process exit.
 */
#include "platform/defaults/UserDefaults.h"

#include "tests/support/FileContents.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WriteFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace wendar {
namespace {

namespace fs = std::filesystem;
using Array = DefaultsValue::Array;
using Dictionary = DefaultsValue::Dictionary;
using test::fileContents;
using test::writeFile;

// Sorted so comparisons against expected lists do not depend on directory iteration order.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// All 256 byte values from 0 to 255 in order, so data must round-trip without losing or altering
// any byte.
Bytes everyByte() {
    Bytes bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(uint8_t(i));
    }
    return bytes;
}

// The file form of this value is expected to be 1733000123.456789 seconds, so the microsecond part
// must survive saving and loading.
const Date someDate{std::chrono::microseconds(1733000123456789LL)};

// One value of every kind, with the awkward corners of each.
std::vector<std::pair<std::string, DefaultsValue>> valuesOfEveryKind() {
    // int64 extremes, a double with no fraction, infinity, and an empty string and empty data
    // check that each value keeps both its contents and its kind across a reload; for example, 3.0
    // must not come back as integer 3.
    return {
        {"string", "Grüße \"quoted\" \\ and a\nline break"},
        {"emptyString", ""},
        {"integer", 42},
        {"largestInteger", std::numeric_limits<std::int64_t>::max()},
        {"smallestInteger", std::numeric_limits<std::int64_t>::min()},
        {"doubleWithFraction", 0.1},
        {"doubleWithoutFraction", 3.0},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"true", true},
        {"false", false},
        {"date", someDate},
        {"data", everyByte()},
        {"emptyData", Bytes{}},
        {"array", Array{1, "two", 3.5, false, someDate, Bytes{1, 2}, Array{}, Dictionary{}}},
        {"dictionary", Dictionary{{"nested", Dictionary{{"list", Array{Dictionary{{"k", "v"}}}}}}, {"n", 7}}},
        // Dictionaries that look like the file's own forms for dates and data.
        {"lookalikeDate", Dictionary{{"$date", 5}}},
        {"lookalikeData", Dictionary{{"$data", "AAAA"}}},
        {"lookalikeWrapper", Dictionary{{"$dictionary", Dictionary{}}}},
        {"twoDollarKeys", Dictionary{{"$date", 1}, {"$data", 2}}},
    };
}

class UserDefaultsTest : public ::testing::Test {
protected:
    test::TemporaryDirectory folder{"wendar-defaults-"};
    // The app folder does not exist when a test starts, so the first save must create it.
    fs::path file = fs::path(folder.path()) / "app" / "defaults.json";
};

TEST_F(UserDefaultsTest, EveryKindSurvivesAReloadFromDisk) {
    {
        // The store is scoped and no synchronize is called, so the reload below sees the values
        // only if set or destruction saves them.
        UserDefaults defaults(UserDefaults::FileLocation{file});
        for (const auto& [key, value] : valuesOfEveryKind()) {
            EXPECT_TRUE(defaults.set(value, key)) << key;
        }
    }
    UserDefaults reloaded(UserDefaults::FileLocation{file});
    for (const auto& [key, value] : valuesOfEveryKind()) {
        const auto stored = reloaded.object(key);
        ASSERT_TRUE(stored) << key;
        // Kind is compared on its own so a value that came back as another kind is reported as
        // such.
        EXPECT_EQ(stored->kind(), value.kind()) << key;
        EXPECT_EQ(*stored, value) << key;
    }
    EXPECT_EQ(reloaded.object("missing"), std::nullopt);

    // NaN equals nothing, so it is checked on its own.
    ASSERT_TRUE(reloaded.set(std::nan(""), "nan"));
    // synchronize is needed here because reloaded stays alive while the new instance reads the
    // file.
    ASSERT_TRUE(reloaded.synchronize());
    UserDefaults again(UserDefaults::FileLocation{file});
    EXPECT_TRUE(std::isnan(again.doubleValue("nan")));
}

TEST_F(UserDefaultsTest, WritesDatesAndDataInTheirDocumentedForms) {
    UserDefaults defaults(UserDefaults::FileLocation{file});
    defaults.set(someDate, "date");
    defaults.set(Bytes{0, 255, 16}, "data");
    defaults.set(3, "integer");
    defaults.set(3.0, "double");
    defaults.set(Dictionary{{"$date", 5}}, "lookalike");
    ASSERT_TRUE(defaults.synchronize());

    const auto json = nlohmann::json::parse(fileContents(file));
    // The date is stored as seconds with a fractional part under a $date key, matching someDate's
    // microsecond count 1733000123456789.
    EXPECT_EQ(json["date"], nlohmann::json({{"$date", 1733000123.456789}}));
    EXPECT_EQ(json["data"], nlohmann::json({{"$data", "AP8Q"}}));
    // 3 and 3.0 must stay apart in the file, as an integer and a floating JSON number.
    EXPECT_TRUE(json["integer"].is_number_integer());
    EXPECT_TRUE(json["double"].is_number_float());
    // A dictionary whose own key is $date is wrapped in $dictionary, so loading does not take it
    // for a date.
    EXPECT_EQ(json["lookalike"], nlohmann::json({{"$dictionary", {{"$date", 5}}}}));
}

TEST_F(UserDefaultsTest, TypedReadersConvertLikeFoundation) {
    UserDefaults defaults(UserDefaults::FileLocation{file});
    defaults.set("text", "s");
    defaults.set("12", "numericString");
    defaults.set("YES", "yesString");
    defaults.set(7, "i");
    defaults.set(-2.9, "d");
    defaults.set(true, "b");
    defaults.set(Bytes{1}, "data");
    defaults.set(someDate, "date");
    defaults.set(Array{"a"}, "array");
    defaults.set(Dictionary{{"k", 1}}, "dictionary");

    EXPECT_EQ(defaults.string("s"), "text");
    // string() yields nothing for a non-string value instead of formatting the number.
    EXPECT_EQ(defaults.string("i"), std::nullopt);
    EXPECT_EQ(defaults.string("missing"), std::nullopt);

    struct Case {
        const char* key;
        bool boolean;
        std::int64_t integer;
        double real;
    };
    // Each row gives the expected boolean, integer and double readings. -2.9 reads as integer -2
    // (truncated toward zero). "12" parses to 12 and counts as true. "YES" is true but not a
    // number. Data and a missing key read as false, 0 and 0.
    for (const Case& c : {Case{"s", false, 0, 0}, Case{"numericString", true, 12, 12},
                          Case{"yesString", true, 0, 0}, Case{"i", true, 7, 7}, Case{"d", true, -2, -2.9},
                          Case{"b", true, 1, 1}, Case{"data", false, 0, 0}, Case{"missing", false, 0, 0}}) {
        EXPECT_EQ(defaults.boolean(c.key), c.boolean) << c.key;
        EXPECT_EQ(defaults.integer(c.key), c.integer) << c.key;
        EXPECT_EQ(defaults.doubleValue(c.key), c.real) << c.key;
    }

    // The data, date, array and dictionary readers return nothing when the stored kind differs,
    // with no conversion between kinds.
    EXPECT_EQ(defaults.data("data"), Bytes{1});
    EXPECT_EQ(defaults.data("s"), std::nullopt);
    EXPECT_EQ(defaults.date("date"), someDate);
    EXPECT_EQ(defaults.date("d"), std::nullopt);
    EXPECT_EQ(defaults.array("array"), Array{"a"});
    EXPECT_EQ(defaults.array("dictionary"), std::nullopt);
    EXPECT_EQ(defaults.dictionary("dictionary"), (Dictionary{{"k", 1}}));
    EXPECT_EQ(defaults.dictionary("array"), std::nullopt);
}

TEST_F(UserDefaultsTest, RemovedValuesStayRemovedAfterAReload) {
    {
        UserDefaults defaults(UserDefaults::FileLocation{file});
        defaults.set("a", "keep");
        defaults.set("b", "drop");
        EXPECT_TRUE(defaults.removeObject("drop"));
        EXPECT_EQ(defaults.object("drop"), std::nullopt);
    }
    // With no synchronize, the reload sees the removal only if it was saved by the time the first
    // instance was destroyed.
    UserDefaults reloaded(UserDefaults::FileLocation{file});
    EXPECT_EQ(reloaded.string("keep"), "a");
    EXPECT_EQ(reloaded.object("drop"), std::nullopt);
}

TEST_F(UserDefaultsTest, SavingLeavesOnlyTheFinishedFileBehind) {
    UserDefaults defaults(UserDefaults::FileLocation{file});
    // Twenty separate sets come before one synchronize; afterwards the folder must hold only
    // defaults.json, with nothing else left beside it.
    for (int i = 0; i < 20; ++i) {
        defaults.set(i, "key" + std::to_string(i));
    }
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(folderEntries(file.parent_path()), std::vector<std::string>{"defaults.json"});
    // Masked to the nine rwx bits, the permissions must be exactly 0600, owner read and write.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A write that runs out of room half-way (the file size limit stands in for a
// full disk, and binds root too) must leave the previous file whole.
TEST_F(UserDefaultsTest, AFailedWriteKeepsTheOldFileIntact) {
    UserDefaults defaults(UserDefaults::FileLocation{file});
    ASSERT_TRUE(defaults.set("small", "value"));
    ASSERT_TRUE(defaults.synchronize());
    const std::string before = fileContents(file);

    // The old limit and SIGXFSZ handler are saved so both can be restored. Ignoring SIGXFSZ makes
    // an oversize write fail with EFBIG ("File too large") instead of killing the process.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    tight.rlim_cur = 4096; // room for the captured log line, not for the value
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    // Stdout is captured because the save failure is logged there.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(defaults.set(std::string(10000, 'x'), "big"));
    const bool saved = defaults.synchronize();
    const std::string log = testing::internal::GetCapturedStdout();
    // Restored right after the failed save, so the checks and the retry below write under the
    // normal limit.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    // Unchanged contents and a lone file show the failed save neither truncated the original nor
    // left a partial file behind.
    EXPECT_EQ(fileContents(file), before);
    EXPECT_EQ(folderEntries(file.parent_path()), std::vector<std::string>{"defaults.json"});
    EXPECT_NE(log.find("UserDefaults: failed to save " + file.string() + ": File too large"),
              std::string::npos)
        << log;
    // The change is still there for this run, and the next good write saves it.
    EXPECT_EQ(defaults.string("big"), std::string(10000, 'x'));
    // Setting an unrelated key and synchronizing saves the whole store, including big, which
    // failed to save before.
    EXPECT_TRUE(defaults.set(1, "other"));
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(UserDefaults::FileLocation{file}).string("big"), std::string(10000, 'x'));
}

TEST_F(UserDefaultsTest, AFolderThatCannotBeMadeFailsTheWriteWithALine) {
    const fs::path blocked = fs::path(folder.path()) / "plainfile" / "defaults.json";
    // A regular file stands where the parent folder should be, so creating that folder fails.
    writeFile(blocked.parent_path(), "not a folder");
    UserDefaults defaults(UserDefaults::FileLocation{blocked});
    testing::internal::CaptureStdout();
    defaults.set(1, "a");
    EXPECT_FALSE(defaults.synchronize());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("UserDefaults: failed to save " + blocked.string() + ": "), std::string::npos) << log;
    // The blocking file must be left as it was, so the failed save neither replaced nor removed
    // it.
    EXPECT_EQ(fileContents(blocked.parent_path()), "not a folder");
}

TEST_F(UserDefaultsTest, ADamagedFileIsMovedAsideLoggedAndReplacedByEmptyDefaults) {
    // Each case is a different way a file can be unreadable: bad syntax, no content, a top-level
    // array, a null value, and $data or $date payloads that do not decode.
    const std::pair<const char*, std::string> damaged[] = {
        {"not JSON", "{\"a\": 1,"},
        {"empty", ""},
        {"not an object", "[1, 2]"},
        {"null value", "{\"a\": null}"},
        {"bad data", "{\"a\": {\"$data\": \"not base64!\"}}"},
        {"bad date", "{\"a\": {\"$date\": \"yesterday\"}}"},
    };
    for (const auto& [what, content] : damaged) {
        SCOPED_TRACE(what);
        // The folder is recreated each round because the previous round removed it at the end.
        fs::create_directories(file.parent_path());
        writeFile(file, content);

        testing::internal::CaptureStdout();
        UserDefaults defaults(UserDefaults::FileLocation{file});
        const std::string log = testing::internal::GetCapturedStdout();

        EXPECT_EQ(defaults.object("a"), std::nullopt);
        const auto entries = folderEntries(file.parent_path());
        ASSERT_EQ(entries.size(), 1u);
        // The damaged file must be the only entry, renamed with the defaults.json.corrupt- prefix,
        // so nothing is left at the original path.
        EXPECT_TRUE(entries[0].starts_with("defaults.json.corrupt-")) << entries[0];
        const fs::path aside = file.parent_path() / entries[0];
        EXPECT_EQ(fileContents(aside), content);
        EXPECT_TRUE(log.starts_with("UserDefaults: " + file.string() + " could not be read (")) << log;
        EXPECT_NE(log.find("moved it to " + aside.string() + " and started with empty defaults"),
                  std::string::npos)
            << log;

        // A new file starts; the damaged one stays where it was put.
        EXPECT_TRUE(defaults.set("fresh", "b"));
        ASSERT_TRUE(defaults.synchronize());
        EXPECT_EQ(UserDefaults(UserDefaults::FileLocation{file}).string("b"), "fresh");
        EXPECT_EQ(fileContents(aside), content);
        // Removing the folder keeps the next case from seeing this case's moved-aside file.
        fs::remove_all(file.parent_path());
    }
}

TEST_F(UserDefaultsTest, AFolderInPlaceOfTheFileIsMovedAsideToo) {
    // A folder with content sits at the file's path, and it must be moved aside like a damaged
    // file.
    fs::create_directories(file / "inside");
    testing::internal::CaptureStdout();
    UserDefaults defaults(UserDefaults::FileLocation{file});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("could not be read (Is a directory)"), std::string::npos) << log;
    EXPECT_TRUE(defaults.set(1, "a"));
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_TRUE(fs::is_regular_file(file));
    // Two entries: the new defaults.json and the folder that was moved aside.
    EXPECT_EQ(folderEntries(file.parent_path()).size(), 2u);
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    UserDefaults defaults(UserDefaults::FileLocation{file});
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Four threads each set 25 distinct keys while also reading, so reads interleave with
        // writes on the same store.
        writers.emplace_back([&defaults, t] {
            for (int i = 0; i < 25; ++i) {
                defaults.set(i, "w" + std::to_string(t) + "-" + std::to_string(i));
                (void)defaults.object("w0-0");
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(defaults.synchronize());
    UserDefaults reloaded(UserDefaults::FileLocation{file});
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) {
            // All 100 keys must hold their values after the reload, which fails if concurrent sets
            // dropped any.
            EXPECT_EQ(reloaded.integer("w" + std::to_string(t) + "-" + std::to_string(i)), i);
        }
    }
}

TEST_F(UserDefaultsTest, TheFileLivesInTheXdgConfigFolder) {
    {
        test::ScopedEnvironmentVariable xdg("XDG_CONFIG_HOME", folder.path() + "/xdg");
        // With an absolute XDG_CONFIG_HOME, the path is that folder, then the application id
        // folder, then defaults.json.
        EXPECT_EQ(UserDefaults::defaultsFilePath("dev.zorvane.Wendar"),
                  fs::path(folder.path()) / "xdg" / "dev.zorvane.Wendar" / "defaults.json");
        // Constructing from an application id uses the same path rule.
        UserDefaults defaults("dev.zorvane.Test");
        defaults.set(1, "a");
        ASSERT_TRUE(defaults.synchronize());
        EXPECT_TRUE(fs::exists(fs::path(folder.path()) / "xdg" / "dev.zorvane.Test" / "defaults.json"));
    }
    test::ScopedEnvironmentVariable home("HOME", folder.path() + "/home");
    // An unset, empty or relative XDG_CONFIG_HOME is ignored, and the path falls back to
    // $HOME/.config.
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/config")}) {
        test::ScopedEnvironmentVariable setting("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(UserDefaults::defaultsFilePath("dev.zorvane.Wendar"),
                  fs::path(folder.path()) / "home" / ".config" / "dev.zorvane.Wendar" / "defaults.json");
    }
}

// The shared defaults write in the background; what is still pending when the
// process ends normally reaches the file all the same.
TEST_F(UserDefaultsTest, TheSharedDefaultsWriteWhatIsPendingWhenTheProcessExits) {
    const std::string xdg = folder.path() + "/xdg";
    // Forking lets the child exit after its sets with no synchronize, so only the shared
    // instance's writing at exit can produce the file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
        for (int i = 0; i < 50; ++i) {
            UserDefaults::standard().set(i, "key" + std::to_string(i));
        }
        // std::exit runs normal termination, including static destructors and atexit handlers,
        // unlike _exit.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent reads the file that standard() wrote, in the dev.zorvane.Wendar folder under the
    // child's XDG_CONFIG_HOME.
    UserDefaults written(UserDefaults::FileLocation{fs::path(xdg) / "dev.zorvane.Wendar" / "defaults.json"});
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(written.integer("key" + std::to_string(i)), i);
    }
}

} // namespace
} // namespace wendar
