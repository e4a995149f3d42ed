// The road a user walks, timed in the real application: the services on a private
// bus, the real KestroSSH, a throwaway sshd on loopback, a page served on the
// server side, and real windows under the display of this run (run it under
// xvfb-run inside dbus-run-session, as the test suite does).
//
// Prints, each as the median of five runs:
//   connect      Connect pressed -> the start page of the new window drawn (key login)
//   first page   a port typed + Return -> the page's title shown in the tab, beside a bare
//                web view loading the same local address in the same run, and their ratio
//   stall        the longest time the main loop went without running (connect, typing a
//                port, the page with its favicon, a tile rename, the Settings window)

#include "tests/content/AppEndToEnd.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/window/GtkTestSupport.h"

#include "app/content/BrowserContentView.h"
#include "app/shell/AppDelegate.h"
#include "app/window/BrowserWindowController.h"
#include "platform/dispatch/DispatchQueue.h"

#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <vector>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Method = SavedServer::AuthenticationMethod;

namespace {

constexpr int runs = 5;

constexpr const char* pageServer = R"PY(
import http.server, struct, zlib
def png(rgb):
    raw = b''.join(b'\x00' + bytes(rgb) * 16 for _ in range(16))
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 16, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
ICON = png((40, 120, 220))
PAGE = (b'<html><head><title>Bench page</title><link rel="icon" href="/icon.png"></head>'
        b'<body><h1>Bench page</h1></body></html>')
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args): pass
    def do_GET(self):
        body, kind = (ICON, 'image/png') if self.path == '/icon.png' else (PAGE, 'text/html; charset=utf-8')
        self.send_response(200)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('port', server.server_address[1], flush=True)
server.serve_forever()
)PY";

int startPageServer() {
    const std::string started = world->sshd().runAsUser(
        "cat > benchserver.py <<'EOF'\n" + std::string(pageServer) +
        "\nEOF\n"
        "rm -f benchhttp.log; (setsid python3 -u benchserver.py > benchhttp.log 2>&1 < /dev/null &); "
        "for i in $(seq 1 300); do grep -q '^port ' benchhttp.log && break; sleep 0.1; done; cat benchhttp.log");
    const auto at = started.find("port ");
    if (at == std::string::npos) {
        throw std::runtime_error("the server-side page server did not start: " + started);
    }
    return std::atoi(started.c_str() + at + 5);
}

// Notes the longest gap between two turns of the main loop: a high-priority
// timer that should fire every 2 ms, and how late it came.
class MainLoopStallMeter {
public:
    MainLoopStallMeter() {
        last_ = Clock::now();
        source_ = g_timeout_add_full(G_PRIORITY_HIGH, 2, &MainLoopStallMeter::tick, this, nullptr);
    }
    ~MainLoopStallMeter() { g_source_remove(source_); }
    MainLoopStallMeter(const MainLoopStallMeter&) = delete;
    MainLoopStallMeter& operator=(const MainLoopStallMeter&) = delete;

    double longestMilliseconds() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

    // Ends a phase of the road: notes its own longest stall under the name.
    void endPhase(const std::string& name) {
        const auto now = Clock::now();
        phaseLongest_ = std::max(phaseLongest_, now - last_);
        phases_ += name + " " + std::to_string(int(std::chrono::duration<double, std::milli>(phaseLongest_).count())) + ", ";
        longest_ = std::max(longest_, phaseLongest_);
        phaseLongest_ = {};
    }
    const std::string& phases() const { return phases_; }

private:
    static gboolean tick(gpointer data) {
        auto* self = static_cast<MainLoopStallMeter*>(data);
        const auto now = Clock::now();
        self->phaseLongest_ = std::max(self->phaseLongest_, now - self->last_);
        self->longest_ = std::max(self->longest_, self->phaseLongest_);
        self->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint source_ = 0;
    Clock::time_point last_;
    Clock::duration longest_{};
    Clock::duration phaseLongest_{};
    std::string phases_;
};

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::runtime_error(std::string("the road stopped: ") + what);
    }
}

// A bare web view in a window of its own, loading the address: from the load to the title.
double bareWebViewFirstPage(const std::string& address, const std::string& title) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
    require(waitFor([&] { return gtk_widget_get_mapped(view); }, 30s), "the bare web view was not shown");
    const auto started = Clock::now();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
    require(waitFor(
                [&] {
                    const char* shown = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
                    return shown && title == shown;
                },
                30s),
            "the bare web view showed no title");
    const double elapsed = milliseconds(Clock::now() - started);
    gtk_window_destroy(GTK_WINDOW(window));
    waitFor([] { return false; }, 200ms);
    return elapsed;
}

struct RoadRun {
    double connect = 0;
    double firstPage = 0;
    double bareFirstPage = 0;
    double stall = 0;
    std::string stallByPhase;
};

RoadRun walkTheRoad(AppDelegate& shell, int serverPort) {
    RoadRun run;
    MainLoopStallMeter stalls;

    // Connect: a new session of the saved server, its login, and its window with the start page.
    const auto connectStarted = Clock::now();
    auto session = world->createSession(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
    auto login = start(session->connect());
    require(finishes(login, 60s) && !login->error, "the login failed");
    auto tab = shell.openBrowserWindow(session);
    BrowserContentView& content = *BrowserContentView::of(tab->contentView());
    require(waitFor([&] { return content.visiblePage() == "start" && content.startPage() &&
                                 gtk_widget_get_mapped(GTK_WIDGET(content.startPage()->gobj())); },
                    30s),
            "the start page was not shown");
    // Drawn: the window's next frame after the start page was mapped.
    bool painted = false;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(content.gobj()));
    const gulong paintHandler =
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                             *static_cast<bool*>(flag) = true;
                         }),
                         &painted);
    gtk_widget_queue_draw(GTK_WIDGET(content.gobj()));
    require(waitFor([&] { return painted; }, 30s), "the start page was not drawn");
    g_signal_handler_disconnect(clock, paintHandler);
    run.connect = milliseconds(Clock::now() - connectStarted);
    stalls.endPhase("connect");

    // The first page: the port typed into the address bar, then Return. A person
    // reads the start page for a moment first; nobody types within a second.
    waitFor([] { return false; }, 1500ms);
    AddressBarView& bar = tab->tabPageView().addressBar();
    bar.beginEditing();
    require(waitFor([&] { return !bar.isTransitioningToEdit(); }, 30s), "the address bar did not open");
    bar.editField().set_text(std::to_string(serverPort));
    const auto typed = Clock::now();
    g_signal_emit_by_name(bar.editField().gobj(), "activate");
    require(waitFor([&] { return content.currentPageTitle() == "Bench page"; }, 30s), "the page showed no title");
    run.firstPage = milliseconds(Clock::now() - typed);
    require(showsWebPage(content, "Bench page"), "the page did not finish");
    stalls.endPhase("page");
    // Its favicon arrives; then the tile of its port is renamed on the start page.
    waitFor([&] { return bool(content.currentFavicon()); }, 10s);
    stalls.endPhase("favicon");
    const auto& mappings = session->portMappings();
    require(!mappings.empty(), "no forward for the page");
    const std::string localAddress = "http://localhost:" + std::to_string(mappings.begin()->second) + "/";
    // As the rename alert hands the name to the content view.
    content.startPageViewDidRenamePortEntry(*content.startPage(), mappings.begin()->first, "Renamed bench page");
    waitFor([] { return false; }, 100ms);
    stalls.endPhase("rename");
    shell.showPreferences();
    waitFor([] { return false; }, 300ms);
    stalls.endPhase("settings");
    run.stall = stalls.longestMilliseconds();
    run.stallByPhase = stalls.phases();

    run.bareFirstPage = bareWebViewFirstPage(localAddress, "Bench page");

    for (Gtk::Window* window : shell.application()->get_windows()) {
        window->close();
    }
    waitFor([&] { return shell.sessions().empty(); }, 30s);
    waitFor([] { return false; }, 300ms);
    return run;
}

} // namespace

int main() {
    try {
        world = new SessionEndToEnd();
        AppEndToEnd app("dev.zorvane.WendarBench");
        // A fresh start: the user presses Connect in the launch window once it is
        // on screen, so the launch and its first frame are not part of the connect.
        require(waitFor(
                    [&] {
                        for (Gtk::Window* window : app.shell().application()->get_windows()) {
                            if (window->get_mapped()) {
                                return true;
                            }
                        }
                        return false;
                    },
                    30s),
                "the launch window was not shown");
        const int serverPort = startPageServer();
        // Nobody presses Connect within a second of the window appearing.
        waitFor([] { return false; }, 1s);
        std::vector<double> connect, firstPage, bareFirstPage, stall;
        for (int i = 0; i < runs; ++i) {
            const RoadRun run = walkTheRoad(app.shell(), serverPort);
            connect.push_back(run.connect);
            firstPage.push_back(run.firstPage);
            bareFirstPage.push_back(run.bareFirstPage);
            stall.push_back(run.stall);
            std::printf("run %d: connect %.0f ms, first page %.0f ms (bare web view %.0f ms), stall %.1f ms (%s)\n",
                        i + 1, run.connect, run.firstPage, run.bareFirstPage, run.stall, run.stallByPhase.c_str());
        }
        std::printf("connect -> start page drawn: %.0f ms (median of %d)\n", median(connect), runs);
        std::printf("typed port -> title: %.0f ms; bare web view: %.0f ms; ratio %.2f (median of %d)\n",
                    median(firstPage), median(bareFirstPage), median(firstPage) / median(bareFirstPage), runs);
        std::printf("longest main-loop stall: %.1f ms (median of %d)\n", median(stall), runs);
        delete world;
        world = nullptr;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "AppRoadBench: " << error.what() << std::endl;
        return 1;
    }
}
