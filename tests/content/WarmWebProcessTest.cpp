// The web process that each saved server keeps started for its tabs: one per
// server, shared by whoever holds it, gone with its last holder; a web view made
// as its related view loads pages through it.

#include "app/content/WarmWebProcess.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/window/GtkTestSupport.h"

#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <fstream>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

class WarmWebProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initGtk(); }
    WebKitNetworkSession* network = webkit_network_session_new_ephemeral();
    ~WarmWebProcessTest() override { g_object_unref(network); }
};

TEST_F(WarmWebProcessTest, OnePerServerSharedByItsHoldersAndGoneWithTheLast) {
    ASSERT_EQ(WarmWebProcess::count(), 0u);
    auto first = WarmWebProcess::forServer("server-a", network);
    auto again = WarmWebProcess::forServer("server-a", network);
    auto other = WarmWebProcess::forServer("server-b", network);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(WarmWebProcess::count(), 2u);
    // It has asked WebKit for its process by loading a blank document.
    ASSERT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(first->relatedView()); }, 30s));
    EXPECT_STREQ(webkit_web_view_get_uri(first->relatedView()), "about:blank");

    first.reset();
    EXPECT_EQ(WarmWebProcess::count(), 2u) << "still held by the other holder";
    again.reset();
    other.reset();
    EXPECT_EQ(WarmWebProcess::count(), 0u);
    EXPECT_NE(WarmWebProcess::forServer("server-a", network), nullptr) << "a new one after the last went";
}

// A tab's view made as its related view keeps to the server's own cookies and
// storage, and loads pages.
TEST_F(WarmWebProcessTest, ARelatedViewSharesTheServersNetworkSessionAndLoadsAPage) {
    TemporaryDirectory site("wendar-warm-");
    std::ofstream(site.path() + "/index.html") << "<html><head><title>Warm page</title></head></html>";
    LoopbackHttpServer server(site.path());
    auto warm = WarmWebProcess::forServer("server-c", network);
    auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                               warm->relatedView(), nullptr)));
    EXPECT_EQ(webkit_web_view_get_network_session(view), network);
    webkit_web_view_load_uri(view, server.url("index.html").c_str());
    EXPECT_TRUE(waitFor(
        [&] { return webkit_web_view_get_title(view) && std::string(webkit_web_view_get_title(view)) == "Warm page"; },
        30s));
    g_object_unref(view);
}

} // namespace
