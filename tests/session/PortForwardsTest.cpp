// The port forwards of one server on their own: the history's round trip
// through a real defaults file with its favicons inline, entries of the earlier
// stored form that name a favicon file (read once, then folded in), favicon
// files that are missing or damaged, and stored entries that cannot be read.

#include "app/session/PortForwards.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/values/Base64.h"
#include "platform/values/ContentDigest.h"
#include "platform/values/FileDescriptor.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <tuple>

using namespace wendar;
using namespace wendar::test;
using Endpoint = PortForwards::RemoteEndpoint;
using Entry = PortForwards::HistoryEntry;
using FS = PortForwards::FaviconSource;
using TS = PortForwards::TitleSource;

namespace {

const std::string historyKey = "PortForwardHistory_server";

Date at(double secondsSinceReferenceDate) { return *dateWithTimeIntervalSinceReferenceDate(secondsSinceReferenceDate); }

class PortForwardsTest : public ::testing::Test {
protected:
    // A PortForwards as a new session makes it: over the defaults file as a
    // restarted application reads it. The load runs on a thread of its own, so
    // that a load that waits on a file fails here instead of hanging the tests.
    std::unique_ptr<PortForwards> reopen() {
        forwards.reset();
        if (defaults) {
            EXPECT_TRUE(defaults->synchronize());
        }
        defaults = std::make_unique<UserDefaults>(UserDefaults::FileLocation{folder.file("defaults.json")});
        logged.clear();
        auto made = std::make_unique<PortForwards>(*defaults, historyKey, faviconFolder,
                                                   [this](const std::string& line) { logged.push_back(line); });
        auto load = std::async(std::launch::async, [&made] { made->loadHistory(); });
        if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "loading the history waits on something in the favicon folder";
            // A writer end for every FIFO there lets the waiting open go.
            std::error_code ignored;
            for (const auto& file : std::filesystem::directory_iterator(faviconFolder, ignored)) {
                if (file.is_fifo(ignored)) {
                    FileDescriptor writer(::open(file.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                }
            }
        }
        load.get();
        return made;
    }
    // Writes the stored history as another program would, once every write of ours has landed.
    void store(const nlohmann::json& value) {
        forwards.reset();
        if (defaults) {
            ASSERT_TRUE(defaults->synchronize());
            defaults.reset();
        }
        auto writer = std::make_unique<UserDefaults>(UserDefaults::FileLocation{folder.file("defaults.json")});
        const std::string text = value.dump();
        writer->set(Bytes(text.begin(), text.end()), historyKey);
        ASSERT_TRUE(writer->synchronize());
    }
    nlohmann::json stored() const {
        std::optional<Bytes> bytes = defaults->data(historyKey);
        EXPECT_TRUE(bytes);
        return bytes ? nlohmann::json::parse(bytes->begin(), bytes->end()) : nlohmann::json();
    }
    std::vector<std::string> faviconFiles() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& file : std::filesystem::directory_iterator(faviconFolder, ignored)) {
            names.push_back(file.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static nlohmann::json entry(const std::string& host, int port, double lastUsed) {
        return {{"endpoint", {{"host", host}, {"port", port}}}, {"localPort", 7000 + port}, {"lastUsed", lastUsed}};
    }

    TemporaryDirectory folder{"wendar-port-forwards-"};
    std::string faviconFolder = folder.file("cache/wendar/favicons/server");
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<PortForwards> forwards;
    std::vector<std::string> logged;
};

} // namespace

TEST_F(PortForwardsTest, HistoryAndItsFaviconsSurviveARestartInTheStoredValue) {
    forwards = reopen();
    const Bytes icon{0x89, 'P', 'N', 'G', 0, 1, 2};
    forwards->recordUse({"one", 1}, 5001, std::nullopt, at(100));
    forwards->recordUse({"two", 2}, 5002, std::string("web"), at(200));
    EXPECT_TRUE(forwards->setFavicon({"one", 1}, icon, FS::startPage));
    EXPECT_TRUE(forwards->setTitle({"two", 2}, std::string(" Two "), TS::user));
    const std::vector<Entry> before = forwards->history();

    // The favicon is in the stored value itself, in Base64; no folder is made for it.
    const nlohmann::json array = stored();
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[1]["faviconData"], base64Encoded(icon));
    EXPECT_EQ(array[1]["faviconSource"], 2);
    EXPECT_FALSE(array[1].contains("faviconFile"));
    EXPECT_FALSE(std::filesystem::exists(faviconFolder));

    forwards = reopen();
    EXPECT_EQ(forwards->history(), before);
    EXPECT_EQ(forwards->history()[1].faviconData, std::optional<Bytes>(icon));
    EXPECT_EQ(forwards->history()[0].title, std::optional<std::string>("Two"));
    EXPECT_TRUE(logged.empty());

    // A new favicon replaces the old one; a removed entry takes its favicon along.
    const Bytes newer{1, 2, 3};
    EXPECT_TRUE(forwards->setFavicon({"one", 1}, newer, FS::startPage));
    EXPECT_EQ(stored()[1]["faviconData"], base64Encoded(newer));
    EXPECT_TRUE(forwards->removeEntry({"one", 1}));
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(faviconFolder));
}

TEST_F(PortForwardsTest, InlineFaviconsLoadAndStayInline) {
    const Bytes icon{0x89, 'P', 'N', 'G', 0, 255};
    nlohmann::json old = entry("old", 1, 50);
    old["faviconData"] = base64Encoded(icon);
    old["faviconSource"] = 2;
    store({old, entry("plain", 2, 40)});

    forwards = reopen();
    ASSERT_EQ(forwards->history().size(), 2u);
    EXPECT_EQ(forwards->history()[0].faviconData, std::optional<Bytes>(icon));
    EXPECT_EQ(forwards->history()[0].faviconSource, std::optional<FS>(FS::startPage));

    // A write of the whole history, which must not move the favicon out.
    ASSERT_TRUE(forwards->setBackendIdentifier({"plain", 2}, "web"));
    const nlohmann::json array = stored();
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[1].value("backendIdentifier", ""), "web");
    EXPECT_EQ(array[0]["faviconData"], base64Encoded(icon));
    EXPECT_FALSE(array[0].contains("faviconFile"));
    EXPECT_TRUE(faviconFiles().empty());
}

// An entry of the earlier form names its favicon's file in the favicon folder.
// It is read once: the bytes go into the stored value at the load, and the
// history needs the folder no more, also when the cache is cleared.
TEST_F(PortForwardsTest, AnEntryThatNamesAFaviconFileFoldsItsBytesInOnce) {
    const Bytes icon{0x89, 'P', 'N', 'G', 7, 7};
    std::filesystem::create_directories(faviconFolder);
    std::ofstream(faviconFolder + "/" + sha256Hex(icon)) << std::string(icon.begin(), icon.end());
    nlohmann::json named = entry("named", 1, 50);
    named["faviconFile"] = sha256Hex(icon);
    named["faviconSource"] = 2;
    store({named, entry("plain", 2, 40)});

    forwards = reopen();
    ASSERT_EQ(forwards->history().size(), 2u);
    EXPECT_EQ(forwards->history()[0].faviconData, std::optional<Bytes>(icon));
    EXPECT_TRUE(logged.empty());
    ASSERT_TRUE(defaults->synchronize());
    const nlohmann::json array = stored();
    EXPECT_EQ(array[0]["faviconData"], base64Encoded(icon));
    EXPECT_EQ(array[0]["faviconSource"], 2);
    EXPECT_FALSE(array[0].contains("faviconFile"));
    EXPECT_EQ(array[1], entry("plain", 2, 40));

    // The cache is cleared: the favicon and its source are still there.
    std::filesystem::remove_all(folder.file("cache"));
    forwards = reopen();
    EXPECT_EQ(forwards->history()[0].faviconData, std::optional<Bytes>(icon));
    EXPECT_EQ(forwards->history()[0].faviconSource, std::optional<FS>(FS::startPage));
    EXPECT_TRUE(logged.empty());
}

// A favicon that cannot be had leaves its entry whole but without a favicon
// and its source, with a line in the log, so that the address bar's favicons
// reach it again; the other entries keep theirs.
TEST_F(PortForwardsTest, AFaviconFileThatIsMissingOrDamagedLeavesItsEntryWithoutFavicon) {
    const Bytes icon{9, 8, 7};
    const Bytes other{1, 1, 1};
    struct Case {
        const char* name;
        std::function<void(nlohmann::json& element, const std::string& file)> damage;
    };
    const Case cases[] = {
        {"file removed", [](nlohmann::json&, const std::string& file) { std::filesystem::remove(file); }},
        {"file changed", [](nlohmann::json&, const std::string& file) { std::ofstream(file) << "changed"; }},
        {"folder in its place",
         [](nlohmann::json&, const std::string& file) {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         }},
        {"FIFO in its place",
         [](nlohmann::json&, const std::string& file) {
             std::filesystem::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
        {"link in its place",
         [](nlohmann::json&, const std::string& file) {
             std::filesystem::rename(file, file + ".real");
             std::filesystem::create_symlink(file + ".real", file);
         }},
        {"file too large",
         [](nlohmann::json&, const std::string& file) {
             std::ofstream(file) << std::string(PortForwards::maximumFaviconBytes + 1, 'x');
         }},
        {"name leads out of the folder",
         [](nlohmann::json& element, const std::string&) { element["faviconFile"] = "../../../defaults.json"; }},
        {"name is no text", [](nlohmann::json& element, const std::string&) { element["faviconFile"] = 12; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(faviconFolder);
        std::filesystem::remove(folder.file("defaults.json"));
        defaults.reset();
        // The earlier form: each favicon a file named by its digest.
        std::filesystem::create_directories(faviconFolder);
        nlohmann::json array = nlohmann::json::array();
        for (const auto& [host, port, lastUsed, bytes] :
             {std::tuple{"fine", 2, 200.0, other}, std::tuple{"hurt", 1, 100.0, icon}}) {
            std::ofstream(faviconFolder + "/" + sha256Hex(bytes)) << std::string(bytes.begin(), bytes.end());
            nlohmann::json element = entry(host, port, lastUsed);
            element["localPort"] = 5000 + port;
            element["faviconFile"] = sha256Hex(bytes);
            element["faviconSource"] = 2;
            array.push_back(element);
        }
        array[1]["title"] = "Hurt";
        array[1]["titleSource"] = 2;
        c.damage(array[1], faviconFolder + "/" + sha256Hex(icon));
        store(array);

        forwards = reopen();
        ASSERT_EQ(forwards->history().size(), 2u);
        const Entry& hurt = forwards->history()[1];
        EXPECT_EQ(hurt.endpoint, (Endpoint{"hurt", 1}));
        EXPECT_FALSE(hurt.faviconData);
        EXPECT_FALSE(hurt.faviconSource);
        EXPECT_EQ(hurt.title, std::optional<std::string>("Hurt"));
        EXPECT_EQ(hurt.localPort, 5001);
        EXPECT_EQ(forwards->history()[0].faviconData, std::optional<Bytes>(other));
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("Favicon of hurt:1 not read"), std::string::npos) << logged[0];
        // Nothing outside the favicon folder was touched.
        EXPECT_TRUE(std::filesystem::exists(folder.file("defaults.json")));

        // The address bar's favicon is taken again; the start page's stays.
        EXPECT_TRUE(forwards->setFavicon({"hurt", 1}, Bytes{5, 5}, FS::addressBar));
        EXPECT_EQ(forwards->history()[1].faviconData, std::optional<Bytes>(Bytes{5, 5}));
        EXPECT_FALSE(forwards->setFavicon({"fine", 2}, Bytes{6, 6}, FS::addressBar));
    }
}

// A favicon folder that is a link to another folder is not the favicon folder:
// nothing is read through it, a new favicon goes into the stored value, and
// the folder it leads to keeps its files as they were.
TEST_F(PortForwardsTest, AFaviconFolderThatIsALinkIsNotReadAndWhereItLeadsIsLeftAlone) {
    const Bytes icon{7, 7, 7};
    const Bytes strangers{3, 2, 1};
    const std::string elsewhere = folder.file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere + "/" + sha256Hex(icon)) << std::string(icon.begin(), icon.end());
    std::ofstream(elsewhere + "/" + sha256Hex(strangers)) << std::string(strangers.begin(), strangers.end());
    std::filesystem::create_directories(std::filesystem::path(faviconFolder).parent_path());
    std::filesystem::create_directory_symlink(elsewhere, faviconFolder);
    nlohmann::json linked = entry("linked", 1, 100);
    linked["faviconFile"] = sha256Hex(icon);
    linked["faviconSource"] = 2;
    store(nlohmann::json::array({linked}));

    forwards = reopen();
    ASSERT_EQ(forwards->history().size(), 1u) << (logged.empty() ? "" : logged[0]);
    EXPECT_FALSE(forwards->history()[0].faviconData);
    EXPECT_FALSE(forwards->history()[0].faviconSource);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("the favicon folder is no real folder"), std::string::npos) << logged[0];

    const Bytes newer{8, 8};
    EXPECT_TRUE(forwards->setFavicon({"linked", 1}, newer, FS::addressBar));
    const nlohmann::json array = stored();
    EXPECT_EQ(array[0]["faviconData"], base64Encoded(newer));
    EXPECT_FALSE(array[0].contains("faviconFile"));
    std::vector<std::string> left;
    for (const auto& file : std::filesystem::directory_iterator(elsewhere)) {
        left.push_back(file.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> before{sha256Hex(icon), sha256Hex(strangers)};
    std::sort(before.begin(), before.end());
    EXPECT_EQ(left, before);
    forwards = reopen();
    EXPECT_EQ(forwards->history()[0].faviconData, std::optional<Bytes>(newer));
}

TEST_F(PortForwardsTest, AnUnreadableEntryIsLoggedAndKeptWhileTheOthersLoad) {
    nlohmann::json bad = entry("bad", 1, 300);
    bad["localPort"] = "not a number";
    nlohmann::json unknownFavicon = entry("odd", 3, 250);
    unknownFavicon["faviconSource"] = 99;
    store({entry("first", 2, 100), bad, unknownFavicon, entry("second", 4, 200)});

    forwards = reopen();
    ASSERT_EQ(forwards->history().size(), 2u);
    EXPECT_EQ(forwards->history()[0].endpoint, (Endpoint{"second", 4}));
    EXPECT_EQ(forwards->history()[1].endpoint, (Endpoint{"first", 2}));
    ASSERT_EQ(logged.size(), 2u);
    for (const std::string& line : logged) {
        EXPECT_EQ(line.rfind("Failed to decode port forward history: ", 0), 0u) << line;
    }

    // A write keeps the unreadable elements as they were.
    forwards->recordUse({"third", 5}, 5005, std::nullopt, at(400));
    const nlohmann::json array = stored();
    ASSERT_EQ(array.size(), 5u);
    EXPECT_EQ(array[3], bad);
    EXPECT_EQ(array[4], unknownFavicon);
    forwards = reopen();
    EXPECT_EQ(forwards->history().size(), 3u);
}

// The history needs no favicon folder: a favicon is stored and read back where
// none can even be made.
TEST_F(PortForwardsTest, AFaviconIsStoredInlineWhereNoFaviconFolderCanBeMade) {
    std::ofstream(folder.file("cache")) << "a file where the cache folder would be";
    const Bytes icon{4, 5, 6};
    forwards = reopen();
    forwards->recordUse({"one", 1}, 5001, std::nullopt, at(100));
    EXPECT_TRUE(forwards->setFavicon({"one", 1}, icon, FS::startPage));
    const nlohmann::json array = stored();
    EXPECT_EQ(array[0]["faviconData"], base64Encoded(icon));
    EXPECT_FALSE(array[0].contains("faviconFile"));
    forwards = reopen();
    EXPECT_EQ(forwards->history()[0].faviconData, std::optional<Bytes>(icon));
}

TEST_F(PortForwardsTest, MappingsKeepANewerForwardOfAnEndpointTracked) {
    forwards = reopen();
    forwards->addMapping({"app", 1}, 5000);
    forwards->addMapping({"app", 1}, 5001);
    EXPECT_EQ(forwards->mappings().at({"app", 1}), 5001);
    EXPECT_EQ(forwards->removeMapping(5000), std::optional<Endpoint>(Endpoint{"app", 1}));
    EXPECT_EQ(forwards->mappings().at({"app", 1}), 5001);
    EXPECT_EQ(forwards->removeMapping(5001), std::optional<Endpoint>(Endpoint{"app", 1}));
    EXPECT_TRUE(forwards->mappings().empty());
    EXPECT_TRUE(forwards->reverseMappings().empty());
    EXPECT_FALSE(forwards->removeMapping(5001));
}
