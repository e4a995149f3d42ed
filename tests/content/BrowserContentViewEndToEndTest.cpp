// A tab's content view against a real server: the services on a private bus,
// the real KestroSSH, a throwaway sshd on loopback, an HTTP server on the server
// side and a real web view under Xvfb.

#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/window/GtkTestSupport.h"

#include "app/content/BrowserContentView.h"
#include "app/session/ErrorText.h"
#include "app/shell/AppDelegate.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserWindowController.h"
#include "app/window/DesktopActions.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;

namespace {

class RecordingDesktop : public DesktopActions {
public:
    void beep(Gtk::Widget*) override { beeps++; }
    void openURL(const std::string& url, Gtk::Window*) override { opened.push_back(url); }
    int beeps = 0;
    std::vector<std::string> opened;
};

int startServerSideHTTPServer() {
    const std::string started = world->sshd().runAsUser(
        "rm -f cvhttp.log && mkdir -p cvwww && "
        "printf '<html><head><title>Content test page</title></head><body style=\"font: 28px sans-serif\">"
        "<h1>Hello hello hello</h1><a id=\"local\" href=\"two.html\">second</a> "
        "<a id=\"remote\" href=\"https://example.invalid/\">outside</a></body></html>' > cvwww/index.html && "
        "printf '<html><head><title>Second page</title></head><body><h1>Second</h1></body></html>' "
        "> cvwww/two.html && "
        "(setsid python3 -u -m http.server 0 --bind 127.0.0.1 --directory cvwww > cvhttp.log 2>&1 < /dev/null &) "
        "&& for i in $(seq 1 300); do grep -q ' port ' cvhttp.log && break; sleep 0.1; done; cat cvhttp.log");
    const auto at = started.find(" port ");
    if (at == std::string::npos) {
        throw std::runtime_error("the server-side HTTP server did not start: " + started);
    }
    return std::atoi(started.c_str() + at + 6);
}

void runScript(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace

TEST(BrowserContentViewEndToEndTest, ARealPageLoadsNavigatesFindsAndGoesBackToTheStartPage) {
    const int remotePort = startServerSideHTTPServer();
    initGtk();
    TemporaryDirectory config;
    ScopedEnvironmentVariable configVariable("XDG_CONFIG_HOME", config.path());
    ScopedEnvironmentVariable dataVariable("XDG_DATA_HOME", config.path() + "/data");
    ScopedEnvironmentVariable cacheVariable("XDG_CACHE_HOME", config.path() + "/cache");
    auto desktop = std::make_shared<RecordingDesktop>();
    DesktopActions::setShared(desktop);
    auto shell = std::make_unique<AppDelegate>("dev.zorvane.WendarContentTest" + std::to_string(getpid()));
    ASSERT_TRUE(shell->application()->register_application());
    g_dbus_connection_set_exit_on_close(
        g_application_get_dbus_connection(G_APPLICATION(shell->application()->gobj())), FALSE);

    auto session = world->createSession(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
    auto login = start(session->connect());
    ASSERT_TRUE(finishes(login, 30s));
    ASSERT_FALSE(login->error) << describeError(login->error);

    auto tab = shell->openBrowserWindow(session);
    BrowserTabGroupWindow* group = shell->tabGroup(session->serverID());
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(waitFor([&] { return tab->tabPageView().get_mapped(); }));
    auto& content = dynamic_cast<BrowserContentView&>(tab->tabPageView().content());
    EXPECT_EQ(content.visiblePage(), "start");
    settle(300ms);
    saveSnapshot(*group, "content-start-page");

    AddressBarView& bar = tab->tabPageView().addressBar();
    auto type = [&](const std::string& text) {
        bar.beginEditing();
        ASSERT_TRUE(waitFor([&] { return !bar.isTransitioningToEdit(); }));
        bar.editField().set_text(text);
        g_signal_emit_by_name(bar.editField().gobj(), "activate");
    };
    auto shows = [&](const char* title) {
        return waitFor([&] {
            return content.title() == std::optional<std::string>(title) && content.webView() &&
                   !webkit_web_view_is_loading(content.webView());
        }, 30s);
    };

    // A typed port: the page loads through a forward, titles reach the tab and the port history.
    type(std::to_string(remotePort));
    ASSERT_TRUE(shows("Content test page"));
    EXPECT_EQ(content.visiblePage(), "web");
    EXPECT_STREQ(adw_tab_page_get_title(tab->tabPage()), "Content test page");
    const BrowserSession::RemoteEndpoint endpoint{"localhost", remotePort};
    EXPECT_TRUE(waitFor([&] {
        for (const auto& entry : session->portForwardHistory()) {
            if (entry.endpoint == endpoint && entry.title == std::optional<std::string>("Content test page")) {
                return true;
            }
        }
        return false;
    }));
    settle(300ms);
    saveSnapshot(*group, "content-loaded-page");

    // Script navigations to another host or a custom scheme, and file:, open nothing and load nothing.
    runScript(content.webView(), "location.href = 'https://example.invalid/'");
    runScript(content.webView(), "location.href = 'customscheme://launch'");
    runScript(content.webView(), "location.href = 'file:///etc/passwd'");
    settle(1s);
    EXPECT_TRUE(desktop->opened.empty());
    EXPECT_EQ(content.title(), std::optional<std::string>("Content test page"));
    EXPECT_NE(std::string(webkit_web_view_get_uri(content.webView())).find("localhost"), std::string::npos);

    // The find bar counts matches and beeps on none.
    pressKey(content, GDK_KEY_f, Gdk::ModifierType::CONTROL_MASK);
    ASSERT_TRUE(waitFor([&] { return content.findBarVisible(); }));
    content.findEntry().set_text("hello");
    ASSERT_TRUE(waitFor([&] { return content.findMatchCount() == std::optional<unsigned>(3); }));
    settle(300ms);
    saveSnapshot(*group, "content-find-bar");
    content.findEntry().set_text("nowhere-in-the-page");
    ASSERT_TRUE(waitFor([&] { return content.findMatchCount() == std::optional<unsigned>(0); }));
    EXPECT_EQ(desktop->beeps, 1);
    content.closeFindBar();

    // A local link navigates in place.
    runScript(content.webView(), "document.getElementById('local').click()");
    ASSERT_TRUE(shows("Second page"));

    // Back through the web history to the start page, and Forward again.
    auto& toolbar = tab->tabPageView().toolbar();
    click(toolbar.backButton);
    ASSERT_TRUE(shows("Content test page"));
    ASSERT_TRUE(waitFor([&] { return toolbar.backButton.get_sensitive(); }));
    click(toolbar.backButton);
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }));
    ASSERT_TRUE(waitFor([&] { return toolbar.forwardButton.get_sensitive(); }));
    click(toolbar.forwardButton);
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "web"; }));

    // Reload by Ctrl+R.
    bool reloaded = false;
    g_signal_connect(content.webView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             *static_cast<bool*>(flag) = true;
                         }
                     }), &reloaded);
    pressKey(content, GDK_KEY_r, Gdk::ModifierType::CONTROL_MASK);
    EXPECT_TRUE(waitFor([&] { return reloaded; }, 30s));
    g_signal_handlers_disconnect_by_data(content.webView(), &reloaded);

    // A page that never answers ends in the failure page after the load timeout.
    const std::string silent = world->sshd().runAsUser(
        "(setsid python3 -c 'import socket,time\ns=socket.socket();s.bind((\"127.0.0.1\",0));s.listen();"
        "print(s.getsockname()[1],flush=True)\nc=[]\nwhile True: c.append(s.accept())' > cvsilent.log 2>&1 < /dev/null &) "
        "&& for i in $(seq 1 100); do test -s cvsilent.log && break; sleep 0.1; done; cat cvsilent.log");
    BrowserContentView::loadTimeout = 3s;
    type(std::to_string(std::atoi(silent.c_str())));
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "failure"; }, 30s));
    EXPECT_EQ(content.failureText(), "The request timed out.");
    settle(300ms);
    saveSnapshot(*group, "content-failure-page");
    BrowserContentView::loadTimeout = 60s;

    tab->close();
    tab.reset();
    DispatchQueue::runMainUntil([] { return false; }, 200ms);
    shell.reset();
    DesktopActions::setShared(nullptr);
    world->sshd().runAsUser("pkill -u \"$(id -u)\" -f '^python3' || true");
}
