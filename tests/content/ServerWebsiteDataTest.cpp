// The website data of each saved server: one store per server, made on demand
// in folders of its own and dropped with the server; the web process each
// server keeps started for its tabs, shared by its holders and gone with the
// last; a web view made as its related view loads pages in the server's store.

#include "app/content/ServerWebsiteData.h"
#include "app/content/ServerWebsiteDataStores.h"
#include "app/content/WarmWebProcess.h"
#include "platform/ui/ObjectPtr.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/window/GtkTestSupport.h"

#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

class ServerWebsiteDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initGtk(); }
    TemporaryDirectory folder{"wendar-websites-"};
    ServerWebsiteDataStores stores{folder.path() + "/data", folder.path() + "/cache"};
};

mode_t folderMode(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? (info.st_mode & 0777) : 0;
}

TEST_F(ServerWebsiteDataTest, OneStorePerServerMadeOnDemandAndGoneWithTheServer) {
    EXPECT_EQ(stores.count(), 0u);
    EXPECT_EQ(folderMode(folder.path() + "/data/server-a"), 0u) << "nothing is made before a tab asks";
    auto first = stores.forServer("server-a");
    auto again = stores.forServer("server-a");
    auto other = stores.forServer("server-b");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_NE(first->networkSession(), other->networkSession()) << "two servers never share cookies";
    EXPECT_FALSE(webkit_network_session_is_ephemeral(first->networkSession()));
    EXPECT_EQ(stores.count(), 2u);
    for (const char* path : {"/data/server-a", "/cache/server-a", "/data/server-b", "/cache/server-b"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(folderMode(folder.path() + path), 0700u);
    }

    // Deleting the saved server drops its store; a tab still open keeps its own until it closes.
    std::weak_ptr<ServerWebsiteData> watch = first;
    stores.removeServer("server-a");
    EXPECT_FALSE(stores.hasServer("server-a"));
    EXPECT_TRUE(stores.hasServer("server-b"));
    EXPECT_EQ(stores.count(), 1u);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(folderMode(folder.path() + "/data/server-a"), 0700u) << "the open tab still uses its folders";
    first.reset();
    again.reset();
    EXPECT_TRUE(watch.expired());
    for (const char* path : {"/data/server-a", "/cache/server-a"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(folderMode(folder.path() + path), 0u) << "the deleted server's data goes with its last tab";
    }
    for (const char* path : {"/data/server-b", "/cache/server-b"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(folderMode(folder.path() + path), 0700u) << "another server's data stays";
    }
    stores.removeServer("server-unknown");
    EXPECT_EQ(stores.count(), 1u);
    EXPECT_NE(stores.forServer("server-a"), nullptr) << "asked again, a new store is made";
}

TEST_F(ServerWebsiteDataTest, ADeletedServersFoldersFromEarlierRunsGoAtOnceAndOnlyThey) {
    // Folders of a server whose store this run never made.
    std::filesystem::create_directories(folder.path() + "/data/server-old/storage");
    std::ofstream(folder.path() + "/data/server-old/cookies.sqlite") << "cookies";
    std::filesystem::create_directories(folder.path() + "/cache/server-old");
    std::filesystem::create_directories(folder.path() + "/data/kept");
    stores.removeServer("server-old");
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/data/server-old"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/cache/server-old"));

    // An id that would name a folder outside the server's own is no server's.
    for (const char* id : {"..", ".", "", "../data", "kept/.."}) {
        SCOPED_TRACE(id);
        stores.removeServer(id);
        EXPECT_TRUE(std::filesystem::exists(folder.path() + "/data/kept"));
        EXPECT_TRUE(std::filesystem::exists(folder.path() + "/data"));
    }
}

TEST_F(ServerWebsiteDataTest, OneWarmProcessPerServerSharedByItsHoldersAndGoneWithTheLast) {
    auto data = stores.forServer("server-a");
    EXPECT_FALSE(data->hasWarmWebProcess());
    auto first = data->warmWebProcess();
    auto again = data->warmWebProcess();
    auto other = stores.forServer("server-b")->warmWebProcess();
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(webkit_web_view_get_network_session(first->relatedView()), data->networkSession());
    // It has asked WebKit for its process by loading a blank document.
    ASSERT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(first->relatedView()); }, 30s));
    EXPECT_STREQ(webkit_web_view_get_uri(first->relatedView()), "about:blank");

    first.reset();
    EXPECT_TRUE(data->hasWarmWebProcess()) << "still held by the other holder";
    again.reset();
    EXPECT_FALSE(data->hasWarmWebProcess());
    EXPECT_NE(data->warmWebProcess(), nullptr) << "a new one after the last went";
}

// A tab's view made as its related view keeps to the server's own cookies and
// storage, and loads pages.
TEST_F(ServerWebsiteDataTest, ARelatedViewSharesTheServersNetworkSessionAndLoadsAPage) {
    TemporaryDirectory site("wendar-warm-");
    std::ofstream(site.path() + "/index.html") << "<html><head><title>Warm page</title></head></html>";
    LoopbackHttpServer server(site.path());
    auto data = stores.forServer("server-c");
    auto warm = data->warmWebProcess();
    auto view = ui::ObjectPtr<WebKitWebView>::adopt(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", warm->relatedView(), nullptr)));
    EXPECT_EQ(webkit_web_view_get_network_session(view.get()), data->networkSession());
    webkit_web_view_load_uri(view.get(), server.url("index.html").c_str());
    EXPECT_TRUE(waitFor(
        [&] {
            return webkit_web_view_get_title(view.get()) &&
                   std::string(webkit_web_view_get_title(view.get())) == "Warm page";
        },
        30s));
}

} // namespace
