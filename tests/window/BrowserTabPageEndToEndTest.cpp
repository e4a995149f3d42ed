// A browser tab against a real server: the services on a private bus, the real
// KestroSSH, a throwaway sshd on loopback, an HTTP server on the server side and
// a real web view under Xvfb.

#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/window/GtkTestSupport.h"

#include "app/session/ErrorText.h"
#include "app/window/BrowserTabPageView.h"
#include "app/window/DesktopActions.h"
#include "app/window/PlainWebContent.h"
#include "app/window/SharePopoverView.h"

#include <gtest/gtest.h>

#include <signal.h>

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

class SingleTabHost : public BrowserTabPageHost {
public:
    std::shared_ptr<BrowserSession> session() override { return sessionValue; }
    void openNewTab() override {}
    void setTabTitle(const std::string& title) override { tabTitle = title; }
    std::vector<std::string> tabTitles() override { return {tabTitle}; }
    void selectTab(size_t) override {}
    std::shared_ptr<BrowserSession> sessionValue;
    std::string tabTitle;
};

// Starts python's HTTP server as the server's user on a port it picks; returns the port.
int startServerSideHTTPServer() {
    const std::string started = world->sshd().runAsUser(
        "rm -f tabhttp.log && mkdir -p tabwww && "
        "printf '<html><head><title>Wendar test page</title></head><body style=\"font: 32px sans-serif\">"
        "<h1>Hello from the server</h1><a href=\"two.html\">second</a></body></html>' > tabwww/index.html && "
        "printf '<html><head><title>Second page</title></head><body><h1>Second</h1></body></html>' "
        "> tabwww/two.html && "
        "(setsid python3 -u -m http.server 0 --bind 127.0.0.1 --directory tabwww > tabhttp.log 2>&1 < /dev/null &) "
        "&& for i in $(seq 1 300); do grep -q ' port ' tabhttp.log && break; sleep 0.1; done; cat tabhttp.log");
    const auto at = started.find(" port ");
    if (at == std::string::npos) {
        throw std::runtime_error("the server-side HTTP server did not start: " + started);
    }
    return std::atoi(started.c_str() + at + 6);
}

} // namespace

TEST(BrowserTabPageEndToEndTest, ATypedServerPortLoadsTheServersPageThroughAForward) {
    const int remotePort = startServerSideHTTPServer();
    initGtk();
    auto desktop = std::make_shared<RecordingDesktop>();
    DesktopActions::setShared(desktop);

    SingleTabHost host;
    host.sessionValue = world->createSession(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
    auto login = start(host.sessionValue->connect());
    ASSERT_TRUE(finishes(login, 30s));
    ASSERT_FALSE(login->error) << describeError(login->error);

    auto content = std::make_unique<PlainWebContent>();
    PlainWebContent* web = content.get();
    auto page = std::make_unique<BrowserTabPageView>(host, std::move(content));
    Gtk::Window window;
    window.set_title("Wendar");
    window.set_default_size(1100, 700);
    window.set_child(*page);
    window.present();
    ASSERT_TRUE(waitFor([&] { return page->get_mapped(); }));

    auto type = [&](const std::string& text) {
        page->addressBar().beginEditing();
        ASSERT_TRUE(waitFor([&] { return !page->addressBar().isTransitioningToEdit(); }));
        page->addressBar().editField().set_text(text);
        g_signal_emit_by_name(page->addressBar().editField().gobj(), "activate");
    };
    auto titleIs = [&](const char* title) {
        return waitFor([&] { return web->title() == std::optional<std::string>(title) && !webkit_web_view_is_loading(web->webView()); }, 30s);
    };

    // The server's own port, typed as a bare number.
    type(std::to_string(remotePort));
    ASSERT_TRUE(titleIs("Wendar test page")) << "shown: " << web->currentURL().value_or(*URL::parse("about:blank")).absoluteString();
    const BrowserSession::RemoteEndpoint endpoint{"localhost", remotePort};
    ASSERT_EQ(host.sessionValue->portMappings().count(endpoint), 1u);
    const int32_t localPort = host.sessionValue->portMappings().at(endpoint);
    EXPECT_EQ(web->currentURL()->absoluteString(), "http://localhost:" + std::to_string(localPort) + "/");
    EXPECT_EQ(page->originalRemoteURL()->absoluteString(), "http://localhost:" + std::to_string(remotePort) + "/");
    EXPECT_EQ(page->addressBar().labelText(), "Port " + std::to_string(remotePort));
    EXPECT_EQ(host.tabTitle, "Wendar test page");
    EXPECT_TRUE(waitFor([&] { return !page->addressBar().progressBarIsShown(); }));
    settle(300ms);
    saveSnapshot(window, "browser-tab-real-page");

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
    settle(200ms);
    saveSnapshot(window, "browser-tab-real-share");
    click(dynamic_cast<SharePopoverView*>(page->sharePopover()->get_child())->copyRow());
    std::optional<std::string> copied;
    page->get_clipboard()->read_text_async([&](const Glib::RefPtr<Gio::AsyncResult>& result) {
        copied = page->get_clipboard()->read_text_finish(result);
    });
    ASSERT_TRUE(waitFor([&] { return copied.has_value(); }));
    EXPECT_EQ(*copied, "http://localhost:" + std::to_string(localPort) + "/two.html");
    EXPECT_EQ(desktop->beeps, 0);

    window.unset_child();
    page.reset();
    DesktopActions::setShared(nullptr);
    const pid_t pid = host.sessionValue->kestroSSHProcessID();
    host.sessionValue->tearDown(false);
    EXPECT_TRUE(DispatchQueue::runMainUntil([pid] { return kill(pid, 0) != 0; }, 10s));
    world->sshd().runAsUser("pkill -u \"$(id -u)\" -f '^python3 -m http.server' || true");
}
