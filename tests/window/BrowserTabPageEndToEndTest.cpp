// A browser tab against a real server: the services on a private bus, the real
// KestroSSH, a throwaway sshd on loopback, an HTTP server on the server side and
// a real web view under Xvfb.

#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/window/GtkTestSupport.h"
#include "tests/support/ServerSideHttpServer.h"

#include "app/session/ErrorText.h"
#include "app/shell/AppDelegate.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserWindowController.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "app/window/BrowserTabPageView.h"
#include "app/window/DesktopActions.h"
#include "app/content/BrowserContentView.h"
#include "app/content/ServerWebsiteDataStores.h"
#include "app/window/SharePopoverView.h"

#include <gtest/gtest.h>

#include <signal.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;

namespace {

// Python's HTTP server as the server's user, with a page that links to a second one.
std::unique_ptr<ServerSideHttpServer> startServerSideHTTPServer() {
    return std::make_unique<ServerSideHttpServer>(
        world->sshd(),
        std::map<std::string, std::string>{
            {"index.html", "<html><head><title>Wendar test page</title></head><body style=\"font: 32px sans-serif\">"
                           "<h1>Hello from the server</h1><a href=\"two.html\">second</a></body></html>"},
            {"two.html", "<html><head><title>Second page</title></head><body><h1>Second</h1></body></html>"}});
}

// The application shell with its website data in the test's own folder, and
// the beeps of its windows recorded.
class BrowserTabPageEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        initGtk();
        DesktopActions::setShared(desktop);
        // An application id of its own for each test: the bus may not have let go of the last one yet.
        static int made = 0;
        shell = std::make_unique<AppDelegate>("dev.zorvane.WendarTabPageTest" + std::to_string(getpid()) + "x" +
                                              std::to_string(++made));
        shell->websiteDataStores = std::make_unique<ServerWebsiteDataStores>(config.path() + "/websites-data",
                                                                             config.path() + "/websites-cache");
        ASSERT_TRUE(shell->application()->register_application());
        g_dbus_connection_set_exit_on_close(
            g_application_get_dbus_connection(G_APPLICATION(shell->application()->gobj())), FALSE);
    }
    void TearDown() override {
        shell.reset();
        DesktopActions::setShared(nullptr);
    }

    // A session of the fixture's server, logged in with a key; null (and the test failed) when the login fails.
    std::shared_ptr<BrowserSession> loggedInSession() {
        auto session = world->createSession(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
        auto login = start(session->connect());
        EXPECT_TRUE(finishes(login, 30s));
        if (!login->done || login->error) {
            ADD_FAILURE() << describeError(login->error);
            return nullptr;
        }
        return session;
    }

    TemporaryDirectory config;
    ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", config.path()};
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::unique_ptr<AppDelegate> shell;
};

} // namespace

TEST_F(BrowserTabPageEndToEndTest, ATypedServerPortLoadsTheServersPageThroughAForward) {
    const auto server = startServerSideHTTPServer();
    const int remotePort = server->port();
    auto session = loggedInSession();
    ASSERT_NE(session, nullptr);
    const pid_t kestroSSH = session->kestroSSHProcessID();
    ASSERT_GT(kestroSSH, 1) << "the session named no KestroSSH of its own";

    // Two tabs, so that the address bar shows the location and not the title.
    auto first = shell->openBrowserWindow(session);
    auto tab = first->openNewWindow(false, true, std::nullopt);
    BrowserTabGroupWindow* group = shell->tabGroup(session->serverID());
    ASSERT_NE(group, nullptr);
    BrowserTabPageView* page = &tab->tabPageView();
    ASSERT_TRUE(waitFor([&] { return page->get_mapped(); }));
    auto& web = dynamic_cast<BrowserContentView&>(page->content());

    auto type = [&](const std::string& text) {
        page->addressBar().beginEditing();
        ASSERT_TRUE(waitFor([&] { return !page->addressBar().isTransitioningToEdit(); }));
        page->addressBar().editField().set_text(text);
        g_signal_emit_by_name(page->addressBar().editField().gobj(), "activate");
    };
    auto titleIs = [&](const char* title) {
        return waitFor([&] { return web.title() == std::optional<std::string>(title) && web.webView() && !webkit_web_view_is_loading(web.webView()); }, 30s);
    };

    // The server's own port, typed as a bare number.
    type(std::to_string(remotePort));
    ASSERT_TRUE(titleIs("Wendar test page")) << "shown: " << web.currentURL().value_or(*URL::parse("about:blank")).absoluteString();
    const BrowserSession::RemoteEndpoint endpoint{"localhost", remotePort};
    ASSERT_EQ(session->portMappings().count(endpoint), 1u);
    const int32_t localPort = session->portMappings().at(endpoint);
    EXPECT_EQ(web.currentURL()->absoluteString(), "http://localhost:" + std::to_string(localPort) + "/");
    EXPECT_EQ(page->originalRemoteURL()->absoluteString(), "http://localhost:" + std::to_string(remotePort) + "/");
    EXPECT_EQ(page->addressBar().labelText(), "Port " + std::to_string(remotePort));
    EXPECT_STREQ(adw_tab_page_get_title(tab->tabPage()), "Wendar test page");
    EXPECT_TRUE(waitFor([&] { return !page->addressBar().progressBarIsShown(); }));
    saveSnapshot(*group, "browser-tab-real-page");
    saveWebViewSnapshot(web.webView(), "browser-tab-real-page-content");

    // A path of the same server page, then Back and Forward.
    type("/two.html");
    ASSERT_TRUE(titleIs("Second page"));
    EXPECT_EQ(page->originalRemoteURL()->absoluteString(),
              "http://localhost:" + std::to_string(remotePort) + "/two.html");
    ASSERT_TRUE(waitFor([&] { return page->toolbar().backButton.get_sensitive(); }));
    click(page->toolbar().backButton);
    ASSERT_TRUE(titleIs("Wendar test page"));
    EXPECT_EQ(page->originalRemoteURL()->absoluteString(), "http://localhost:" + std::to_string(remotePort) + "/");
    ASSERT_TRUE(waitFor([&] { return page->toolbar().forwardButton.get_sensitive(); }));
    click(page->toolbar().forwardButton);
    ASSERT_TRUE(titleIs("Second page"));

    // Share copies the local address of the page shown.
    click(page->toolbar().shareButton);
    ASSERT_NE(page->sharePopover(), nullptr);
    ASSERT_TRUE(waitFor([&] { return page->sharePopover()->get_visible(); }));
    saveSnapshot(*group, "browser-tab-real-share");
    saveSnapshot(*page->sharePopover(), "browser-tab-real-share-popover");
    click(dynamic_cast<SharePopoverView*>(page->sharePopover()->get_child())->copyRow());
    std::optional<std::string> copied;
    page->get_clipboard()->read_text_async([&](const Glib::RefPtr<Gio::AsyncResult>& result) {
        copied = page->get_clipboard()->read_text_finish(result);
    });
    ASSERT_TRUE(waitFor([&] { return copied.has_value(); }));
    EXPECT_EQ(*copied, "http://localhost:" + std::to_string(localPort) + "/two.html");
    EXPECT_EQ(desktop->beeps, 0);

    // The last tab's close ends the session and its KestroSSH.
    tab->close();
    first->close();
    EXPECT_TRUE(shell->sessions().empty());
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return kill(kestroSSH, 0) != 0; }, 10s));
    first.reset();
    tab.reset();
    runPendingEvents();
}

// The whole browser window of a session: tabs of one group, New Tab, the tab
// overview, a new window, and the last tab ending the session.
TEST_F(BrowserTabPageEndToEndTest, TabsOfASessionShareOneWindowAndTheLastOneEndsTheSession) {
    const auto server = startServerSideHTTPServer();
    const int remotePort = server->port();
    auto session = loggedInSession();
    ASSERT_NE(session, nullptr);
    const pid_t kestroSSH = session->kestroSSHProcessID();
    ASSERT_GT(kestroSSH, 1) << "the session named no KestroSSH of its own";

    auto first = shell->openBrowserWindow(session);
    BrowserTabGroupWindow* group = shell->tabGroup(session->serverID());
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(waitFor([&] { return first->tabPageView().get_mapped(); }));
    auto& web = dynamic_cast<BrowserContentView&>(first->tabPageView().content());
    EXPECT_EQ(web.visiblePage(), "start");

    // Ctrl+L, the server's port, Return.
    pressKey(first->tabPageView(), GDK_KEY_l, Gdk::ModifierType::CONTROL_MASK);
    AddressBarView& bar = first->tabPageView().addressBar();
    ASSERT_TRUE(waitFor([&] { return bar.isEditing() && !bar.isTransitioningToEdit(); }));
    bar.editField().set_text(std::to_string(remotePort));
    g_signal_emit_by_name(bar.editField().gobj(), "activate");
    ASSERT_TRUE(waitFor([&] { return web.title() == std::optional<std::string>("Wendar test page"); }, 30s));
    EXPECT_EQ(web.visiblePage(), "web");
    EXPECT_STREQ(adw_tab_page_get_title(first->tabPage()), "Wendar test page");
    // One tab: no tab bar, so the address bar shows the page title.
    EXPECT_EQ(bar.displayMode(), AddressBarView::DisplayMode::title);
    EXPECT_TRUE(waitFor([&] { return bar.labelText() == "Wendar test page"; }));
    saveSnapshot(*group, "browser-window-one-tab");

    // New Tab: a second tab of the same session in the same window.
    click(first->tabPageView().toolbar().newTabButton);
    ASSERT_EQ(shell->browserWindowControllers.size(), 2u);
    auto second = shell->browserWindowControllers.back();
    EXPECT_EQ(second->tabGroup(), group);
    EXPECT_EQ(second->session, session);
    EXPECT_EQ(group->pageCount(), 2);
    EXPECT_EQ(bar.displayMode(), AddressBarView::DisplayMode::location);
    EXPECT_TRUE(waitFor([&] { return second->tabPageView().addressBar().isEditing(); }));

    // A new window of the session joins the same group (one window per session).
    auto third = first->openNewWindow(false, false, std::nullopt);
    EXPECT_EQ(third->tabGroup(), group);
    EXPECT_EQ(group->pageCount(), 3);

    // The tab overview lists every tab of the group and switches to the one chosen.
    Gtk::MenuButton& overviewButton = third->tabPageView().toolbar().tabOverviewButton;
    overviewButton.popup();
    Gtk::Popover& overview = third->tabPageView().tabOverviewPopover();
    ASSERT_TRUE(waitFor([&] { return overview.get_visible(); }));
    std::vector<std::string> rows;
    for (auto* row = overview.get_child()->get_first_child(); row; row = row->get_next_sibling()) {
        rows.push_back(dynamic_cast<Gtk::Button*>(row)->get_label());
    }
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "Wendar test page");
    saveSnapshot(*group, "browser-window-tab-overview");
    saveSnapshot(overview, "browser-window-tab-overview-popover");
    click(*overview.get_child()->get_first_child());
    EXPECT_EQ(adw_tab_view_get_selected_page(group->tabView()), first->tabPage());

    // Closing tabs down to the last one: the session lives until its last tab goes.
    third->close();
    second->close();
    EXPECT_EQ(group->pageCount(), 1);
    EXPECT_NE(shell->sessions().session(session->serverID()), nullptr);
    EXPECT_EQ(kill(kestroSSH, 0), 0);
    first->close();
    EXPECT_TRUE(shell->browserWindowControllers.empty());
    EXPECT_TRUE(shell->sessions().empty());
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return kill(kestroSSH, 0) != 0; }, 10s));
    EXPECT_EQ(desktop->beeps, 0);

    first.reset();
    second.reset();
    third.reset();
    runPendingEvents();
}
