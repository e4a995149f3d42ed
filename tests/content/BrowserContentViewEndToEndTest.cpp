// A tab's content view against a real server, as a user meets it: the services
// on a private bus, the real KestroSSH, a throwaway sshd on loopback, an HTTP
// server on the server side, and real web views under Xvfb (clicks go through
// the X server with xdotool, so WebKit sees them as the user's).

#include "tests/content/AppEndToEnd.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/window/GtkTestSupport.h"

#include "app/content/BrowserContentView.h"
#include "app/content/ServerWebsiteData.h"
#include "app/content/ServerWebsiteDataStores.h"
#include "app/session/ErrorText.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/EmptyServerSelectionWindow.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserWindowController.h"
#include "app/window/DesktopActions.h"
#include "app/startpage/IconDecoder.h"
#include "tests/support/CapturedStandardOutput.h"
#include "tests/support/HugeImages.h"
#include "tests/support/ProcessList.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ServerSideHttpServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

// Xlib's macros would clash with the names above.
#include <gdk/x11/gdkx.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;

namespace {

// The server side: a small HTTP server with the pages the tests need.
constexpr const char* serverScript = R"PY(
import http.server, struct, zlib
def png(width, height, rgb):
    raw = b''.join(b'\x00' + bytes(rgb) * width for _ in range(height))
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
ICON = png(16, 16, (220, 40, 40))
def huge_png():
    # 16000 x 16000 grey pixels at one bit each: 31 KiB, a gigabyte once decoded.
    raw = (b'\x00' * 2001) * 16000
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16000, 16000, 1, 0, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))
HUGE_SVG = (b"<svg xmlns='http://www.w3.org/2000/svg' width='16000' height='16000' viewBox='0 0 16000 16000'>"
            b"<rect width='16000' height='16000' fill='#3050c0'/></svg>")
PAGES = {
 '/': '<html><head><title>Content test page</title><link rel="icon" href="/icon.png"></head>'
      '<body style="font: 28px sans-serif; margin: 0">'
      '<h1 style="margin: 0; height: 60px">Hello hello hello</h1>'
      '<a id="local" href="two.html" style="position:absolute; left:20px; top:100px">second page</a>'
      '<a id="remote" href="https://example.invalid/" style="position:absolute; left:20px; top:200px">outside</a>'
      '<a id="custom" href="customscheme://launch" style="position:absolute; left:20px; top:300px">custom</a>'
      '</body></html>',
 '/two.html': '<html><head><title>Second page</title></head><body><h1>Second</h1></body></html>',
 '/huge.html': '<html><head><title>Huge icons</title><link rel="icon" href="/huge.svg">'
               '<link rel="apple-touch-icon" href="/huge.png"></head><body><h1>Huge icons</h1></body></html>',
 '/hugepng.html': '<html><head><title>Huge PNG icon</title><link rel="icon" href="/huge.png"></head>'
                  '<body><h1>Huge PNG icon</h1></body></html>',
}
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def reply(self, body, kind='text/html; charset=utf-8', headers=()):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(200)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(data)))
        for name, value in headers: self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == '/icon.png': return self.reply(ICON, 'image/png')
        if self.path == '/huge.png': return self.reply(huge_png(), 'image/png')
        if self.path == '/huge.svg': return self.reply(HUGE_SVG, 'image/svg+xml')
        if self.path.startswith('/setcookie/'):
            value = self.path.split('/')[-1]
            return self.reply('<html><head><title>set ' + value + '</title></head></html>',
                              headers=[('Set-Cookie', 'shared=' + value + '; Path=/')])
        if self.path == '/cookie':
            return self.reply('<html><head><title>cookie ' + (self.headers.get('Cookie') or 'none') + '</title></head></html>')
        if self.path == '/framework':
            return self.reply(b'framework bytes', 'Application/VND.Kestroframe; charset=binary')
        if self.path == '/away':
            self.send_response(302)
            self.send_header('Location', 'https://example.invalid/elsewhere')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if self.path in PAGES: return self.reply(PAGES[self.path])
        self.send_error(404)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('port', server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Sets the web load time limit while it lives and restores it however the test ends.
class LoadTimeLimit {
public:
    explicit LoadTimeLimit(std::chrono::milliseconds limit) { BrowserContentView::loadTimeout = limit; }
    ~LoadTimeLimit() { BrowserContentView::loadTimeout = saved_; }
    LoadTimeLimit(const LoadTimeLimit&) = delete;
    LoadTimeLimit& operator=(const LoadTimeLimit&) = delete;

private:
    const std::chrono::milliseconds saved_ = BrowserContentView::loadTimeout;
};

// The web content processes that WebKit started for this test's views: children
// of this process.
std::vector<ProcessIdentity> webProcessesOfThisTest() {
    std::vector<ProcessIdentity> found;
    for (const ProcessIdentity& process : ProcessList::descendantsOf(getpid())) {
        std::ifstream comm("/proc/" + std::to_string(process.pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (process.pid > 1 && name.rfind("WebKitWebProces", 0) == 0) { // the kernel keeps 15 characters
            found.push_back(process);
        }
    }
    return found;
}

// Holds stopped, while it lives, the web content processes of this test that
// were not there before it (those that WebKit starts for what comes next), as
// a machine too busy to run them would; they go on when it ends.
class HeldWebProcesses {
public:
    HeldWebProcesses() : earlier_(webProcessesOfThisTest()) {}
    ~HeldWebProcesses() {
        for (pid_t pid : held_) {
            kill(pid, SIGCONT);
        }
    }
    HeldWebProcesses(const HeldWebProcesses&) = delete;
    HeldWebProcesses& operator=(const HeldWebProcesses&) = delete;

    // Stops those that came since; true once one is held.
    bool holdNewcomers() {
        for (const ProcessIdentity& process : webProcessesOfThisTest()) {
            if (std::find(earlier_.begin(), earlier_.end(), process) == earlier_.end() &&
                kill(process.pid, SIGSTOP) == 0) {
                earlier_.push_back(process);
                held_.push_back(process.pid);
            }
        }
        return !held_.empty();
    }

private:
    std::vector<ProcessIdentity> earlier_;
    std::vector<pid_t> held_;
};

void runScript(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A real click of the X server at a point of the web view, with Ctrl held when asked.
void clickInWebView(WebKitWebView* view, double x, double y, bool control = false) {
    GtkNative* native = gtk_widget_get_native(GTK_WIDGET(view));
    graphene_point_t local = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y)), inWindow;
    ASSERT_TRUE(gtk_widget_compute_point(GTK_WIDGET(view), GTK_WIDGET(native), &local, &inWindow));
    double offsetX = 0, offsetY = 0;
    gtk_native_get_surface_transform(native, &offsetX, &offsetY);
    const unsigned long window = gdk_x11_surface_get_xid(gtk_native_get_surface(native));
    const std::string command = "xdotool mousemove --window " + std::to_string(window) + " " +
                                std::to_string(int(inWindow.x + offsetX)) + " " +
                                std::to_string(int(inWindow.y + offsetY)) + (control ? " keydown ctrl" : "") +
                                " click 1" + (control ? " keyup ctrl" : "");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class BrowserContentViewEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new ServerSideHttpServer(world->sshd(), serverScript);
        remotePort = server->port();
        app = new AppEndToEnd("dev.zorvane.WendarContentTest");
        desktop = app->desktop();
        shell = &app->shell();
    }

    static void TearDownTestSuite() {
        sharedServerWindow.reset();
        delete app;
        app = nullptr;
        shell = nullptr;
        desktop = nullptr;
        delete server;
        server = nullptr;
        world->sshd().stopUserProcesses(); // the silent server a test left running
    }

    void SetUp() override {
        desktop->beeps = 0;
        desktop->opened.clear();
    }

    // A logged-in session of a new saved server and its first window.
    std::shared_ptr<BrowserWindowController> openServerWindow() {
        return app->openServerWindow(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
    }

    // A new tab of the server session that the cases share which check what is
    // the tab's own (its pages, icons, links, failures): the user's every tab
    // after a session's first, in the session's window beside the others. A
    // login and a session's first page took half of this program's time. The
    // session's first tab stays open for the program, as the session ends with
    // its last. A case that needs a session's start, what a session keeps (its
    // port history) or a window of its own (the key window's keys, the start
    // page's address field) opens a server window instead.
    std::shared_ptr<BrowserWindowController> openSharedServerTab() {
        const auto& open = shell->browserWindowControllers;
        if (!sharedServerWindow || std::find(open.begin(), open.end(), sharedServerWindow) == open.end()) {
            sharedServerWindow = openServerWindow(); // the first, or a case closed every window
        }
        auto tab = shell->openBrowserWindow(sharedServerWindow->session);
        EXPECT_TRUE(waitFor([&] { return tab->tabPageView().get_mapped(); }, 30s));
        return tab;
    }

    static BrowserContentView& contentOf(const std::shared_ptr<BrowserWindowController>& tab) {
        return *BrowserContentView::of(tab->contentView());
    }

    static void type(const std::shared_ptr<BrowserWindowController>& tab, const std::string& text) {
        typeIntoAddressBar(tab, text);
    }

    static bool shows(BrowserContentView& content, const std::string& title) { return showsWebPage(content, title); }

    // The script's result as text; a failure of the test when it never comes.
    static std::string evaluate(WebKitWebView* view, const std::string& script) {
        // The callback owns its share: it may come after the wait gave up.
        struct Result {
            std::string text;
            bool done = false;
        };
        auto result = std::make_shared<Result>();
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* asyncResult, gpointer data) {
                std::unique_ptr<std::shared_ptr<Result>> owned(static_cast<std::shared_ptr<Result>*>(data));
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), asyncResult,
                                                                                 nullptr)) {
                    char* text = jsc_value_to_string(value);
                    (*owned)->text = text ? text : "";
                    g_free(text);
                    g_object_unref(value);
                }
                (*owned)->done = true;
            },
            new std::shared_ptr<Result>(result));
        EXPECT_TRUE(waitFor([&] { return result->done; })) << "the script never finished: " << script;
        return result->text;
    }

    static inline ServerSideHttpServer* server = nullptr;
    static inline int remotePort = 0;
    static inline std::shared_ptr<RecordingDesktop> desktop;
    static inline AppEndToEnd* app = nullptr;
    static inline AppDelegate* shell = nullptr;
    static inline std::shared_ptr<BrowserWindowController> sharedServerWindow;
};

TEST_F(BrowserContentViewEndToEndTest, ARealPageLoadsWithItsTitleAndIconIntoTheTabTheAddressBarAndThePortHistory) {
    auto tab = openServerWindow();
    auto& content = contentOf(tab);
    auto session = tab->session;
    EXPECT_EQ(content.visiblePage(), "start");
    saveSnapshot(*tab->tabGroup(), "content-start-page");

    type(tab, std::to_string(remotePort));
    ASSERT_TRUE(shows(content, "Content test page"));
    EXPECT_STREQ(adw_tab_page_get_title(tab->tabPage()), "Content test page");
    EXPECT_EQ(tab->tabPageView().addressBar().labelText(), "Content test page");

    // The page's own icon: on the tab, in the address bar, and in the port history
    // with the title, both as typed into the address bar.
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(content.currentFavicon()); }, 10s));
    EXPECT_EQ(content.currentFavicon()->get_width(), 16);
    EXPECT_NE(adw_tab_page_get_icon(tab->tabPage()), nullptr);
    EXPECT_TRUE(tab->tabPageView().addressBar().iconIsShown());
    const BrowserSession::RemoteEndpoint endpoint{"localhost", remotePort};
    ASSERT_TRUE(waitFor([&] {
        for (const auto& entry : session->portForwardHistory()) {
            if (entry.endpoint == endpoint && entry.title == std::optional<std::string>("Content test page") &&
                entry.faviconData) {
                return entry.titleSource == BrowserSession::TitleSource::addressBar &&
                       entry.faviconSource == BrowserSession::FaviconSource::addressBar;
            }
        }
        return false;
    }, 30s)) << [&] {
        std::string text;
        for (const auto& entry : session->portForwardHistory()) {
            text += entry.endpoint.host + ":" + std::to_string(entry.endpoint.port) + " title=" +
                    entry.title.value_or("-") + " icon=" + std::to_string(entry.faviconData ? entry.faviconData->size() : 0) +
                    " sources=" + std::to_string(int(entry.titleSource.value_or(BrowserSession::TitleSource::user))) + "/" +
                    std::to_string(int(entry.faviconSource.value_or(BrowserSession::FaviconSource::startPage))) + "\n";
        }
        return text;
    }();
    saveSnapshot(*tab->tabGroup(), "content-loaded-page");
    saveWebViewSnapshot(content.webView(), "content-loaded-page-rendering");
    tab->close();
}

namespace {

// A square PNG of the given side, for icons that the content framework reports.
std::vector<uint8_t> squarePNG(int side) {
    auto pixbuf = Gdk::Pixbuf::create(Gdk::Colorspace::RGB, false, 8, side, side);
    pixbuf->fill(0x3050c0ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf->gobj(), &buffer, &size, "png", nullptr, nullptr));
    std::vector<uint8_t> bytes(buffer, buffer + size);
    g_free(buffer);
    return bytes;
}

// Once a decode asked for now has come back, every decode asked for before it has
// too: the decoding queue and the main queue keep their order.
bool earlierDecodesAreBack() {
    auto back = std::make_shared<bool>(false);
    IconDecoder::decodeLater({}, [back](Glib::RefPtr<Gdk::Texture>) { *back = true; });
    return waitFor([back] { return *back; }, 30s);
}

} // namespace

// The content framework's icon for its page is decoded off the main thread: one
// that comes back after the tab went to another page is dropped, so that page's
// tab never shows it; while the page stays, the icon is its tab's.
TEST_F(BrowserContentViewEndToEndTest, AFrameworkIconDecodedAfterItsPageHasGoneIsDropped) {
    auto tab = openSharedServerTab();
    auto& content = contentOf(tab);
    struct Row {
        const char* name;
        std::function<void()> leave; // none: the page stays
        const char* title;           // of the page shown when the icon is back
        const char* snapshot;
    };
    const Row rows[] = {
        {"back to the start page", [&] { content.goBack(); }, "Start Page",
         "content-framework-icon-start-page"},
        {"the logs page", [&] { content.showBackendLogsPage(std::optional<std::string>()); }, "Backend Logs",
         "content-framework-icon-logs-page"},
        {"the page stays", nullptr, "Content test page", "content-framework-icon-page"},
    };
    KestroframeView framework;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        type(tab, std::to_string(remotePort));
        ASSERT_TRUE(shows(content, "Content test page"));
        // The page's own icon first, so that nothing of the page comes after the framework's.
        ASSERT_TRUE(waitFor(
            [&] { return content.currentFavicon() && content.currentFavicon()->get_width() == 16; }, 30s));
        content.kestroframeViewDidUpdateFavicon(framework, KestroframeImage{squarePNG(40)});
        if (row.leave) {
            row.leave();
        }
        ASSERT_TRUE(earlierDecodesAreBack());
        EXPECT_EQ(content.currentPageTitle(), row.title);
        const int shown = content.currentFavicon() ? content.currentFavicon()->get_width() : 0;
        EXPECT_EQ(shown, row.leave ? 0 : 40);
        EXPECT_EQ(adw_tab_page_get_icon(tab->tabPage()) != nullptr, !row.leave);
        saveSnapshot(*tab->tabGroup(), row.snapshot);
    }
    tab->close();
}

// A page whose icons declare pictures of gigabytes: the tab shows its vector
// icon drawn small, the port history keeps nothing of the raster one, and the
// application's peak memory stays far below what decoding either whole takes.
TEST_F(BrowserContentViewEndToEndTest, APageWithHugeIconsLeavesTheApplicationsMemoryBounded) {
    auto tab = openSharedServerTab();
    auto& content = contentOf(tab);
    auto session = tab->session;
    resetPeakResident();
    const long before = peakResidentMiB();

    type(tab, "localhost:" + std::to_string(remotePort) + "/huge.html");
    ASSERT_TRUE(shows(content, "Huge icons"));
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(content.currentFavicon()); }, 60s));
    EXPECT_EQ(content.currentFavicon()->get_width(), IconDecoder::maximumPixelSize);
    // Then a page whose tab icon is the huge raster one, and one more page after it.
    type(tab, "localhost:" + std::to_string(remotePort) + "/hugepng.html");
    ASSERT_TRUE(shows(content, "Huge PNG icon"));
    type(tab, std::to_string(remotePort));
    ASSERT_TRUE(shows(content, "Content test page"));
    ASSERT_TRUE(waitFor([&] { return content.currentFavicon() && content.currentFavicon()->get_width() == 16; }, 60s));
    EXPECT_LT(peakResidentMiB() - before, 96);
    for (const auto& entry : session->portForwardHistory()) {
        if (entry.faviconData) {
            EXPECT_LT(entry.faviconData->size(), 300u * 1024) << entry.endpoint.description();
        }
    }
    saveSnapshot(*tab->tabGroup(), "content-huge-icons");
    tab->close();
}

// The Develop menu's page commands, sent as the menu sends them: they act on
// the web page of the key browser window, and do nothing with the selection
// window in front, on the start page or without any window. They stay enabled
// throughout: a command that has nothing to act on is silent. (Placed before
// the tests that click through the X server: without a window manager the
// focus then follows the pointer, and the selection window could not be
// brought in front.)
// The server's web process starts once the start page is up, before any page is
// asked for, and the first page the user asks for loads in it.
TEST_F(BrowserContentViewEndToEndTest, TheStartPageStartsTheServersWebProcessThatTheFirstPageThenUses) {
    auto tab = openServerWindow();
    auto& content = contentOf(tab);
    auto data = shell->websiteDataStores->forServer(tab->session->serverID());
    EXPECT_TRUE(waitFor([&] { return data->hasWarmWebProcess(); }, 30s)) << "no web process with the start page alone";
    EXPECT_EQ(content.visiblePage(), "start");

    type(tab, std::to_string(remotePort));
    ASSERT_TRUE(shows(content, "Content test page"));
    EXPECT_TRUE(data->hasWarmWebProcess());
    EXPECT_EQ(webkit_web_view_get_network_session(content.webView()), data->networkSession());
}

TEST_F(BrowserContentViewEndToEndTest, TheDevelopMenuActsOnTheKeyWindowsWebPageOnly) {
    const auto app = shell->application();
    const std::vector<std::string> pageCommands{"showWebInspector", "showJavaScriptConsole", "showPageResources",
                                                "emptyCaches"};
    auto everyCommand = [&] {
        for (const auto& command : pageCommands) {
            EXPECT_TRUE(app->get_action_enabled(command)) << command;
            app->activate_action(command);
        }
    };
    // What the commands printed while they ran, for checks that they print
    // nothing: a fixed window, longer than WebKit takes to empty the caches.
    auto printedWithinAQuietWindow = [&](const std::function<void()>& commands) {
        CapturedStandardOutput output;
        commands();
        idleFor(2s);
        return output.text();
    };
    // Without a window manager a window that is already mapped may not take the
    // focus when presented; mapped again, it does.
    auto present = [&](Gtk::Window& window) {
        window.present();
        if (waitFor([&] { return app->get_active_window() == &window; }, 2s)) {
            return true;
        }
        window.set_visible(false);
        window.present();
        return waitFor([&] { return app->get_active_window() == &window; });
    };

    auto tab = openServerWindow();
    auto& content = contentOf(tab);
    type(tab, std::to_string(remotePort));
    ASSERT_TRUE(shows(content, "Content test page"));
    // Kept past the page's web view, which the start page may take away.
    WebKitWebInspector* inspector = WEBKIT_WEB_INSPECTOR(g_object_ref(webkit_web_view_get_inspector(content.webView())));
    int inspectorShown = 0; // opened as a window, attached, or brought to the front
    for (const char* signal : {"open-window", "attach", "bring-to-front"}) {
        g_signal_connect(inspector, signal, G_CALLBACK(+[](WebKitWebInspector*, gpointer count) {
                             ++*static_cast<int*>(count);
                             return FALSE;
                         }),
                         &inspectorShown);
    }

    // The selection window in front: the page is not the key window's.
    shell->newDocument();
    ASSERT_TRUE(waitFor([&] { return shell->serverSelectionWindowController != nullptr; }));
    auto* selection = dynamic_cast<EmptyServerSelectionWindow*>(shell->serverSelectionWindowController.get());
    ASSERT_NE(selection, nullptr);
    ASSERT_TRUE(present(selection->window()));
    EXPECT_EQ(printedWithinAQuietWindow(everyCommand).find("Caches cleared"), std::string::npos);
    EXPECT_EQ(inspectorShown, 0);
    EXPECT_EQ(webkit_web_inspector_get_web_view(inspector), nullptr);

    // The browser window in front: each command reaches its page.
    ASSERT_TRUE(present(*tab->tabGroup()));
    {
        CapturedStandardOutput output;
        app->activate_action("emptyCaches");
        EXPECT_TRUE(waitFor([&] { return output.contains("Caches cleared successfully"); })) << output.text();
    }
    for (const auto& command : {"showWebInspector", "showJavaScriptConsole", "showPageResources"}) {
        SCOPED_TRACE(command);
        const int before = inspectorShown;
        app->activate_action(command);
        ASSERT_TRUE(waitFor([&] { return inspectorShown > before && webkit_web_inspector_get_web_view(inspector); },
                            30s));
    }
    // Shown: in a window of its own, or attached to the page's window.
    GtkWidget* inspectorView = GTK_WIDGET(webkit_web_inspector_get_web_view(inspector));
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(inspectorView); }, 30s));
    EXPECT_TRUE(webkit_web_inspector_is_attached(inspector) || GTK_IS_WINDOW(gtk_widget_get_root(inspectorView)));
    webkit_web_inspector_close(inspector);
    ASSERT_TRUE(present(*tab->tabGroup()));

    // The start page in the key window: nothing to inspect, no caches to empty.
    content.showStartPage(false);
    ASSERT_EQ(content.visiblePage(), "start");
    const int shownBefore = inspectorShown;
    EXPECT_EQ(printedWithinAQuietWindow(everyCommand).find("Caches cleared"), std::string::npos);
    EXPECT_EQ(inspectorShown, shownBefore);
    g_signal_handlers_disconnect_by_data(inspector, &inspectorShown);
    g_object_unref(inspector);

    // No window at all (a test before may have left a tab open).
    for (auto& controller : std::vector(shell->browserWindowControllers)) {
        controller->close();
    }
    selection->window().close();
    ASSERT_TRUE(waitFor([&] {
        for (Gtk::Window* window : app->get_windows()) {
            if (window->get_visible()) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_EQ(printedWithinAQuietWindow(everyCommand).find("Caches cleared"), std::string::npos);
}

TEST_F(BrowserContentViewEndToEndTest, LinksStayOnTheForwardsAndOnlyAClickLeavesForTheDefaultBrowser) {
    auto tab = openSharedServerTab();
    auto& content = contentOf(tab);
    type(tab, std::to_string(remotePort));
    ASSERT_TRUE(shows(content, "Content test page"));
    ASSERT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(content.webView()); }));

    // Scripts cannot take the tab, or the desktop, anywhere else.
    runScript(content.webView(), "location.href = 'https://example.invalid/'");
    runScript(content.webView(), "location.href = 'customscheme://launch'");
    runScript(content.webView(), "location.href = 'file:///etc/passwd'");
    runScript(content.webView(), "window.open('https://example.invalid/popup')");
    idleFor(1s); // nothing may open
    EXPECT_TRUE(desktop->opened.empty());
    EXPECT_EQ(content.currentPageTitle(), "Content test page");
    EXPECT_NE(std::string(webkit_web_view_get_uri(content.webView())).find("localhost"), std::string::npos);

    // A click on a link to another host opens the default browser; the tab stays.
    clickInWebView(content.webView(), 30, 210);
    ASSERT_TRUE(waitFor([&] { return !desktop->opened.empty(); }, 30s));
    EXPECT_EQ(desktop->opened, std::vector<std::string>{"https://example.invalid/"});
    // A click on a custom scheme opens nothing.
    clickInWebView(content.webView(), 30, 310);
    idleFor(1s); // nothing may open
    EXPECT_EQ(desktop->opened.size(), 1u);
    EXPECT_EQ(content.currentPageTitle(), "Content test page");

    // Ctrl+click on a local link opens it in a new tab of the session, under the server's address.
    const size_t windowsBefore = shell->browserWindowControllers.size();
    clickInWebView(content.webView(), 30, 110, true);
    ASSERT_TRUE(waitFor([&] { return shell->browserWindowControllers.size() == windowsBefore + 1; }, 30s));
    auto opened = shell->browserWindowControllers.back();
    EXPECT_EQ(opened->session, tab->session);
    ASSERT_TRUE(shows(*BrowserContentView::of(opened->contentView()), "Second page"));
    ASSERT_TRUE(opened->tabPageView().originalRemoteURL());
    EXPECT_EQ(opened->tabPageView().originalRemoteURL()->absoluteString(),
              "http://localhost:" + std::to_string(remotePort) + "/two.html");
    EXPECT_EQ(content.currentPageTitle(), "Content test page");
    opened->close();

    // A plain click on it navigates in place, once the tab's own page is in front again.
    tab->tabPageView().setTabBarVisible(false);
    ASSERT_TRUE(waitForFrames(GTK_WIDGET(content.webView())));
    clickInWebView(content.webView(), 30, 110);
    ASSERT_TRUE(shows(content, "Second page"));
    tab->close();
}

// A page typed on the start page that the server sends off this machine never
// loads in the tab: the start page stays as it was before, with Back and Share
// disabled and the address field and tab title of the start page.
TEST_F(BrowserContentViewEndToEndTest, AFirstLoadSentOffThisMachineLeavesTheStartPageAsItWas) {
    auto tab = openServerWindow();
    auto& content = contentOf(tab);
    BrowserTabPageView& page = tab->tabPageView();
    ASSERT_EQ(content.visiblePage(), "start");
    type(tab, std::to_string(remotePort) + "/away");
    // While the page loads beneath the start page, Back leads to the start page;
    // once the load has left the tab there is nothing to go back to.
    ASSERT_TRUE(waitFor([&] { return page.toolbar().backButton.get_sensitive(); }, 30s));
    ASSERT_TRUE(waitFor([&] { return !page.toolbar().backButton.get_sensitive(); }, 30s))
        << "Back still leads away from the start page";
    EXPECT_EQ(content.webView(), nullptr);
    EXPECT_EQ(content.visiblePage(), "start");
    EXPECT_FALSE(page.toolbar().shareButton.get_sensitive());
    EXPECT_FALSE(page.originalRemoteURL().has_value());
    // The field reads as the start page's and keeps nothing of the address to edit.
    EXPECT_EQ(page.addressBar().labelText(), "Start Page");
    page.addressBar().beginEditing();
    EXPECT_EQ(std::string(page.addressBar().editField().get_text()), "");
    EXPECT_EQ(content.currentPageTitle(), "Start Page");
    EXPECT_STREQ(adw_tab_page_get_title(tab->tabPage()), "Start Page");
    saveSnapshot(*tab->tabGroup(), "content-first-load-sent-away");
    tab->close();
}

TEST_F(BrowserContentViewEndToEndTest, BackAndForwardCrossTheStartPageAWebPageAndTheLogsPage) {
    auto tab = openServerWindow();
    auto& content = contentOf(tab);
    auto& toolbar = tab->tabPageView().toolbar();
    EXPECT_FALSE(toolbar.backButton.get_sensitive());

    type(tab, std::to_string(remotePort));
    ASSERT_TRUE(shows(content, "Content test page"));
    ASSERT_TRUE(waitFor([&] { return toolbar.backButton.get_sensitive(); }, 30s));
    type(tab, std::to_string(remotePort) + "/two.html");
    ASSERT_TRUE(shows(content, "Second page"));

    // Web history first, then the start page that the first page replaced.
    click(toolbar.backButton);
    ASSERT_TRUE(shows(content, "Content test page"));
    click(toolbar.backButton);
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }, 30s));
    EXPECT_EQ(content.currentPageTitle(), "Start Page");
    EXPECT_FALSE(tab->tabPageView().originalRemoteURL());
    ASSERT_TRUE(waitFor([&] { return toolbar.forwardButton.get_sensitive(); }, 30s));
    click(toolbar.forwardButton);
    ASSERT_TRUE(shows(content, "Content test page"));
    ASSERT_TRUE(tab->tabPageView().originalRemoteURL());

    // The logs page: Back shows the start page, Forward the logs page again.
    content.showBackendLogsPage(std::optional<std::string>());
    EXPECT_EQ(content.visiblePage(), "logs");
    EXPECT_EQ(content.currentPageTitle(), "Backend Logs");
    EXPECT_EQ(content.webView(), nullptr);
    saveSnapshot(*tab->tabGroup(), "content-logs-page");
    click(toolbar.backButton);
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }, 30s));
    EXPECT_TRUE(toolbar.forwardButton.get_sensitive());
    click(toolbar.forwardButton);
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "logs"; }, 30s));

    // A page loaded from the logs page goes back to the start page.
    type(tab, std::to_string(remotePort));
    ASSERT_TRUE(shows(content, "Content test page"));
    EXPECT_FALSE(content.isShowingBackendLogsPage());
    EXPECT_TRUE(content.shouldShowStartPageOnBack());

    // Reload by Ctrl+R and by the toolbar: the page loads again through its forward.
    int finishedLoads = 0;
    g_signal_connect(content.webView(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             ++*static_cast<int*>(count);
                         }
                     }),
                     &finishedLoads);
    // Ctrl+R acts in the key window only.
    tab->tabGroup()->present();
    ASSERT_TRUE(waitFor([&] { return content.windowIsActive(); }, 30s));
    pressKey(content, GDK_KEY_r, Gdk::ModifierType::CONTROL_MASK);
    ASSERT_TRUE(waitFor([&] { return finishedLoads == 1; }, 30s));
    click(toolbar.reloadButton);
    ASSERT_TRUE(waitFor([&] { return finishedLoads == 2; }, 30s));
    g_signal_handlers_disconnect_by_data(content.webView(), &finishedLoads);
    tab->close();
}

TEST_F(BrowserContentViewEndToEndTest, TheFindBarFindsAndCountsMatchesAndBeepsOnNone) {
    auto tab = openServerWindow();
    auto& content = contentOf(tab);

    // Without a web page the find commands do nothing, not even beep.
    pressKey(content, GDK_KEY_f, Gdk::ModifierType::CONTROL_MASK);
    EXPECT_FALSE(content.findBarShown());
    EXPECT_EQ(desktop->beeps, 0);

    type(tab, std::to_string(remotePort));
    ASSERT_TRUE(shows(content, "Content test page"));
    pressKey(content, GDK_KEY_f, Gdk::ModifierType::CONTROL_MASK);
    ASSERT_TRUE(waitFor([&] { return content.findBarShown(); }, 30s));
    EXPECT_FALSE(content.findBar().nextButton()->get_sensitive());

    // Typing searches the bare word without a beep.
    content.findBar().searchField()->set_text("  hello ");
    ASSERT_TRUE(waitFor([&] { return content.findBar().matchCount() == std::optional<unsigned>(3); }, 30s));
    EXPECT_EQ(content.findBar().lastFindString(), "hello");
    ASSERT_TRUE(waitFor([&] { return content.findBar().resultLabel()->get_text() == "Match found"; }, 30s));
    EXPECT_TRUE(content.findBar().nextButton()->get_sensitive());
    saveSnapshot(*tab->tabGroup(), "content-find-bar");

    content.findBar().searchField()->set_text("nowhere-in-the-page");
    ASSERT_TRUE(waitFor([&] { return content.findBar().resultLabel()->get_text() == "No matches"; }, 30s));
    EXPECT_EQ(desktop->beeps, 0);
    click(*content.findBar().nextButton());
    ASSERT_TRUE(waitFor([&] { return desktop->beeps == 1; }, 30s));

    // Clearing the field disables the buttons; Done closes the bar and keeps the word.
    content.findBar().searchField()->set_text("hello");
    content.findBar().searchField()->set_text("");
    EXPECT_EQ(content.findBar().lastFindString(), "");
    EXPECT_FALSE(content.findBar().previousButton()->get_sensitive());
    content.findBar().searchField()->set_text("second");
    click(*content.findBar().doneButton());
    EXPECT_FALSE(content.findBarShown());

    // Find Next reopens the bar with the last word; a tag it does not know beeps.
    content.performFindPanelAction(2);
    ASSERT_TRUE(content.findBarShown());
    EXPECT_EQ(content.findBar().searchField()->get_text(), "second");
    const int beeps = desktop->beeps;
    content.performFindPanelAction(4);
    EXPECT_EQ(desktop->beeps, beeps + 1);

    // Emptying the caches works on the web page's own store.
    {
        CapturedStandardOutput output;
        content.emptyCaches();
        EXPECT_TRUE(waitFor([&] { return output.contains("Caches cleared successfully"); })) << output.text();
    }

    // The start page takes the bar away, and the develop commands are silent there.
    content.showStartPage(false);
    EXPECT_FALSE(content.findBarShown());
    {
        CapturedStandardOutput output;
        content.emptyCaches();
        content.showWebInspector();
        idleFor(1s); // nothing may be printed
        EXPECT_FALSE(output.contains("Caches cleared"));
    }
    tab->close();
}

TEST_F(BrowserContentViewEndToEndTest, FrameworkContentThatTheFrameworkDeclinesShowsTheFailurePageWithBothAddresses) {
    auto tab = openSharedServerTab();
    auto& content = contentOf(tab);
    type(tab, std::to_string(remotePort) + "/framework");
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "failure"; }, 30s));
    BrowserErrorPageView* page = content.errorPageView();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->titleLabel().get_text(), "Unable to Load Page");
    const auto local = tab->session->portMappings().at(BrowserSession::RemoteEndpoint{"localhost", remotePort});
    EXPECT_EQ(page->detailsLabel().get_text().raw(),
              "Local URL: http://localhost:" + std::to_string(local) + "/framework\nRemote URL: http://localhost:" +
                  std::to_string(remotePort) + "/framework");
    EXPECT_EQ(content.currentPageTitle(), "Failed to Load");
    EXPECT_EQ(content.webView(), nullptr);
    EXPECT_TRUE(waitFor([&] { return !tab->tabPageView().addressBar().progressBarIsShown(); }, 30s));
    saveSnapshot(*tab->tabGroup(), "content-failure-page");

    // The next load replaces it.
    type(tab, std::to_string(remotePort));
    ASSERT_TRUE(shows(content, "Content test page"));
    EXPECT_EQ(content.errorPageView(), nullptr);
    tab->close();
}

// A page that never answers fails at the load time limit, also when the page's
// process begins the load only after the limit has passed, as on a machine too
// busy to run it: there WebKit ends the stopped load without a word.
TEST_F(BrowserContentViewEndToEndTest, APageThatNeverAnswersFailsAtTheLoadTimeLimit) {
    const std::string silent = world->sshd().runAsUser(
        "(setsid python3 -c 'import socket,time # cvsilent\ns=socket.socket();s.bind((\"127.0.0.1\",0));s.listen();"
        "print(s.getsockname()[1],flush=True)\nc=[]\nwhile True: c.append(s.accept())' > cvsilent.log 2>&1 < /dev/null &) "
        "&& for i in $(seq 1 100); do test -s cvsilent.log && break; sleep 0.1; done; cat cvsilent.log");
    const LoadTimeLimit limit(3s);
    struct Case {
        const char* what;
        bool pageProcessHeld;
    };
    for (const Case& c : {Case{"the page's process runs", false}, Case{"the page's process is held", true}}) {
        SCOPED_TRACE(c.what);
        auto tab = openServerWindow();
        auto& content = contentOf(tab);
        std::optional<HeldWebProcesses> held;
        if (c.pageProcessHeld) {
            held.emplace();
        }
        type(tab, std::to_string(std::atoi(silent.c_str())));
        if (held) {
            // The page's web process, which WebKit starts for the load, is held
            // before it can begin it.
            ASSERT_TRUE(waitFor([&] { return held->holdNewcomers(); }, 30s));
        }
        ASSERT_TRUE(
            waitFor([&] { return content.webView() && webkit_web_view_is_loading(content.webView()); }, 30s));
        ASSERT_TRUE(waitFor([&] { return content.currentPageTitle() == "Failed to Load"; }, 30s));
        // WebKit ends the stopped load a moment after it was reported, unless the
        // start page that stays has taken the view away first.
        EXPECT_TRUE(waitFor(
            [&] { return !content.webView() || !webkit_web_view_is_loading(content.webView()); }, 30s));
        held.reset();
        EXPECT_TRUE(waitFor([&] { return !tab->tabPageView().addressBar().progressBarIsShown(); }, 30s));
        idleFor(500ms); // the failure stays
        EXPECT_EQ(content.currentPageTitle(), "Failed to Load");
        tab->close();
    }
}

TEST_F(BrowserContentViewEndToEndTest, TwoServersDoNotSeeEachOthersCookies) {
    auto first = openServerWindow();
    type(first, std::to_string(remotePort) + "/setcookie/first");
    ASSERT_TRUE(shows(contentOf(first), "set first"));
    type(first, std::to_string(remotePort) + "/cookie");
    ASSERT_TRUE(shows(contentOf(first), "cookie shared=first"));

    auto second = openServerWindow();
    ASSERT_NE(second->session->serverID(), first->session->serverID());
    type(second, std::to_string(remotePort) + "/cookie");
    ASSERT_TRUE(shows(contentOf(second), "cookie none"));
    // A second tab of the first server shares its cookies.
    auto firstAgain = first->openNewWindow(false, true, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return firstAgain->tabPageView().get_mapped(); }, 30s));
    type(firstAgain, std::to_string(remotePort) + "/cookie");
    ASSERT_TRUE(shows(contentOf(firstAgain), "cookie shared=first"));
    firstAgain->close();
    second->close();
    first->close();
}

// The framework's cache is keyed by the first host and port the tab knows of
// the page: the endpoint's, the server-side address's, the loaded address's,
// and last the login's host; a port missing from an address is its scheme's.
TEST_F(BrowserContentViewEndToEndTest, TheCacheContextTakesTheFirstHostAndPortTheTabKnows) {
    auto tab = openSharedServerTab();
    auto& content = contentOf(tab);
    using Endpoint = BrowserSession::RemoteEndpoint;
    const std::string loginHost = *BrowserContentView::hostPart(tab->session->sshDestination());
    struct Case {
        std::optional<Endpoint> endpoint;
        std::optional<std::string> remoteURL;
        std::string loadedURL;
        std::string host;
        int32_t port;
    };
    const Case cases[] = {
        {Endpoint{" build.example \n", 8080}, "https://remote.example/", "http://localhost:4100/",
         "build.example", 8080},
        {Endpoint{"", 0}, "https://remote.example/app", "http://localhost:4100/", "remote.example", 443},
        {Endpoint{"  ", 3000}, std::nullopt, "http://localhost:4100/", "localhost", 3000},
        {std::nullopt, "http://remote.example/", "https://localhost/", "remote.example", 80},
        {std::nullopt, "http://remote.example:8443/", "https://localhost/", "remote.example", 8443},
        {std::nullopt, "gopher://remote.example/", "https://localhost/", "remote.example", 443},
        {std::nullopt, "gopher://remote.example/", "gopher://localhost/", "remote.example", 0},
        {std::nullopt, std::nullopt, "HTTPS://localhost/", "localhost", 443},
        {std::nullopt, std::nullopt, "ftp://localhost/", "localhost", 0},
        {Endpoint{"", 0}, std::nullopt, "about:blank", loginHost, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loadedURL + " after " + c.remoteURL.value_or("(no remote URL)"));
        tab->tabPageView().setPageAddresses(c.remoteURL ? URL::parse(*c.remoteURL) : std::nullopt,
                                            c.endpoint);
        const auto context = content.makeCacheContext(*URL::parse(c.loadedURL));
        ASSERT_TRUE(context.has_value());
        EXPECT_EQ(context->serverID, std::optional<std::string>(tab->session->serverID()));
        EXPECT_EQ(context->host, c.host);
        EXPECT_EQ(context->port, c.port);
    }
    tab->close();
}

// A page that fails before the tab learned its server-side address names the
// server side by the forward's endpoint: the failed address's scheme (else the
// port's usual one), the endpoint's host and its port always written, path "/".
TEST_F(BrowserContentViewEndToEndTest, AFailureKnownOnlyByItsEndpointNamesTheEndpointAsItsRemoteAddress) {
    auto tab = openSharedServerTab();
    auto& content = contentOf(tab);
    using Endpoint = BrowserSession::RemoteEndpoint;
    struct Case {
        std::optional<Endpoint> endpoint;
        std::optional<std::string> remoteURL;
        std::string failedURL;
        std::optional<std::string> remoteLine; // none: the details show only the local line
    };
    const Case cases[] = {
        {Endpoint{"build.example", 443}, std::nullopt, "http://localhost:4100/app?q=1",
         "http://build.example:443/"},
        {Endpoint{"build.example", 443}, std::nullopt, "//localhost:4100/app", "https://build.example:443/"},
        {Endpoint{"build.example", 80}, std::nullopt, "//localhost:4100/", "http://build.example:80/"},
        {Endpoint{"build.example", 8080}, std::nullopt, "https://localhost:4100/",
         "https://build.example:8080/"},
        {Endpoint{"::1", 3000}, std::nullopt, "http://localhost:4100/", "http://[::1]:3000/"},
        {Endpoint{"", 5000}, std::nullopt, "http://localhost:4100/", "http://:5000/"},
        {Endpoint{"build.example", -1}, std::nullopt, "http://localhost:4100/", "build.example:-1"},
        {Endpoint{"", -1}, std::nullopt, "http://localhost:4100/", ":-1"},
        {Endpoint{"build.example", 443}, "http://remote.example:3000/app?q=1",
         "http://localhost:4100/app?q=1", "http://remote.example:3000/app?q=1"},
        {std::nullopt, std::nullopt, "http://localhost:4100/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failedURL + " from " + (c.endpoint ? c.endpoint->description() : "(no endpoint)"));
        tab->tabPageView().setPageAddresses(c.remoteURL ? URL::parse(*c.remoteURL) : std::nullopt,
                                            c.endpoint);
        const URL failed = *URL::parse(c.failedURL);
        content.showLoadFailure(
            failed, std::make_exception_ptr(std::runtime_error("Could not connect to the server.")));
        ASSERT_EQ(content.visiblePage(), "failure");
        const std::string details = content.errorPageView()->detailsLabel().get_text();
        EXPECT_EQ(details, "Local URL: " + failed.absoluteString() +
                               (c.remoteLine ? "\nRemote URL: " + *c.remoteLine : std::string()));
        if (c.remoteLine && c.failedURL.starts_with("//")) {
            saveSnapshot(*tab->tabGroup(), "content-failure-endpoint-only");
        }
    }
    tab->close();
}

TEST(BrowserContentViewTest, TheHostOfADestinationIsTheTextAfterTheLastAtSign) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"alice@build.example", "build.example"},
        {"  a@b@build.example \n", "build.example"},
        {"build.example", "build.example"},
        {"alice@", "alice@"},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [destination, host] : cases) {
        EXPECT_EQ(BrowserContentView::hostPart(destination), host) << destination.value_or("(none)");
    }
}

} // namespace
