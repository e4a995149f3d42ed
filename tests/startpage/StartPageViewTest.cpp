// The start page and the logs page as the user meets them: real widgets under
// Xvfb, fed the way the session feeds them, driven through the signals and
// actions that clicks fire, with a recording delegate. Snapshots of each state
// go to build/snapshots/.

#include "tests/support/AccessibilityTree.h"
#include "tests/support/HugeImages.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WidgetClick.h"
#include "tests/support/WidgetKeys.h"
#include "tests/support/WidgetSnapshot.h"
#include "tests/support/XvfbDisplay.h"

#include "app/servers/PopoverTooltipHover.h"
#include "app/startpage/BackendLogsView.h"
#include "app/startpage/IconImageCache.h"
#include "app/startpage/StartPageView.h"
#include "platform/dispatch/DispatchQueue.h"

#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>


using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using State = BrowserSession::AppBackendStatus::State;
using AgentState = BrowserSession::KestroAgentState;

namespace {

class RecordingDelegate : public StartPageViewDelegate, public BackendLogsViewDelegate {
public:
    std::vector<std::string> calls;

    void startPageViewDidRequestAgentInstall(StartPageView&) override { calls.push_back("agentInstall"); }
    void startPageViewDidRequestNewBackend(StartPageView&) override { calls.push_back("newBackend"); }
    void startPageViewDidRequestStartOrInstallBackend(StartPageView&, const std::string& id) override {
        calls.push_back("startOrInstall " + id);
    }
    void startPageViewDidRequestInstallBackend(StartPageView&, const std::string& id) override {
        calls.push_back("install " + id);
    }
    void startPageViewDidRequestStartBackend(StartPageView&, const std::string& id) override {
        calls.push_back("start " + id);
    }
    void startPageViewDidRequestStopBackend(StartPageView&, const std::string& id) override {
        if (duringCall) {
            duringCall();
        }
        calls.push_back("stop " + id);
    }
    void startPageViewDidRequestRefreshBackendStatus(StartPageView&, const std::string& id) override {
        calls.push_back("refreshStatus " + id);
    }
    void startPageViewDidRequestUpdateBackend(StartPageView&, const std::string& id) override {
        calls.push_back("update " + id);
    }
    void startPageViewDidRequestRemoveBackend(StartPageView&, const std::string& id) override {
        calls.push_back("remove " + id);
    }
    void startPageViewDidRequestBackendLogsFor(StartPageView&, const std::optional<std::string>& id) override {
        if (duringCall) {
            duringCall();
        }
        calls.push_back("logs " + id.value_or("-"));
    }
    void startPageViewDidRequestRefreshRepository(StartPageView&, const std::optional<URL>& url) override {
        calls.push_back("refreshRepository " + (url ? url->absoluteString() : "-"));
    }
    void startPageViewDidRequestOpenForwardedPort(StartPageView&, std::int32_t port) override {
        calls.push_back("openForwarded " + std::to_string(port));
    }
    void startPageViewDidRequestOpenServerPort(StartPageView&, std::int32_t port) override {
        calls.push_back("openServer " + std::to_string(port));
    }
    void startPageViewDidRequestForgetPortForward(StartPageView&, std::int32_t port) override {
        calls.push_back("forgetForward " + std::to_string(port));
    }
    void startPageViewDidRequestRemoveHistoryEntry(StartPageView&, const BrowserSession::RemoteEndpoint& e) override {
        if (duringCall) {
            duringCall();
        }
        calls.push_back("removeHistory " + e.description());
    }
    void startPageViewDidRenamePortEntry(StartPageView&, const BrowserSession::RemoteEndpoint& e,
                                         const std::optional<std::string>& title) override {
        calls.push_back("rename " + e.description() + " " + title.value_or("<none>"));
    }
    void backendLogsViewDidSelectBackend(BackendLogsView&, const std::string& id) override {
        calls.push_back("select " + id);
    }
    std::vector<std::string> take() { return std::exchange(calls, {}); }
    // Runs inside the calls that make the session push (stop, remove history) or
    // change the page (logs), before they are recorded.
    std::function<void()> duringCall;
};

BrowserSession::HostedWebApp app(const std::string& backend, const std::string& name, int port) {
    return {backend, port, name, std::nullopt, {"localhost", port}};
}

BrowserSession::AppBackendStatus backend(const std::string& id, const std::string& name, State state,
                                         std::optional<std::int64_t> local = 1700000000000,
                                         std::optional<std::int64_t> remote = 1700000000000) {
    return {id, name, state, local, remote};
}

void activate(StartPageView& page, const char* action, GVariant* parameter) {
    page.actions()->activate_action(action, Glib::VariantBase(parameter ? g_variant_ref_sink(parameter) : nullptr, false));
}

GVariant* endpoint(const char* host, int port) { return g_variant_new("(si)", host, port); }

// One display and GTK for the program; each test has its own window.
class StartPageViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static XvfbDisplay* display = new XvfbDisplay(); // GTK ends the process when its display goes
        (void)display;
        if (screenReader()) {
            // Read as a screen reader reads it: over an accessibility bus of this program's own.
            static PrivateAccessibilityBus accessibilityBus; // before the toolkit starts
        } else {
            static ScopedEnvironmentVariable* accessibility = new ScopedEnvironmentVariable("GTK_A11Y", "none");
            (void)accessibility;
        }
        static auto application = Gtk::Application::create("dev.zorvane.WendarStartPageTest");
        adw_init();
        forgetTooltipHoverOfClosingPopovers(); // as the application's startup does
    }
    void SetUp() override {
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(900, 960);
        page = Gtk::make_managed<StartPageView>();
        page->delegate = &delegate;
        window->set_child(*page);
        window->present();
        ASSERT_TRUE(waitFor([&] { return window->get_mapped(); }));
    }
    void TearDown() override { window.reset(); }

    // What the session does on a push: write the data, rebuild rows and content.
    void push(std::vector<BrowserSession::ForwardedPortPair> forwarded,
              std::vector<BrowserSession::PortForwardHistoryEntry> history,
              std::vector<BrowserSession::BackendSectionModel> sections,
              std::map<std::string, std::vector<BrowserSession::HostedWebApp>> apps) {
        page->forwardedPorts = std::move(forwarded);
        page->historyEntries = std::move(history);
        page->backendSections = std::move(sections);
        page->hostedAppsByBackend = std::move(apps);
        page->rebuildPortRows();
        page->rebuildContent();
        runPendingEvents();
    }
    void setAgentState(AgentState state) {
        page->kestroAgentState = std::move(state);
        page->rebuildContent();
        runPendingEvents();
    }

    // A screen reader reads this program's windows (StartPageViewAccessibleTest)
    // where no accessibility backend is chosen for it.
    static bool screenReader() {
        static const bool reads = std::getenv("GTK_A11Y") == nullptr;
        return reads;
    }
    static void readScreen() {
        if (screenReader()) {
            AccessibilityTree::ofThisProcess();
        }
    }

    RecordingDelegate delegate;
    std::unique_ptr<Gtk::Window> window;
    StartPageView* page = nullptr;
};

std::vector<BrowserSession::BackendSectionModel> twoSections(State webState, std::optional<std::int64_t> local,
                                                             std::optional<std::int64_t> remote) {
    BrowserSession::BackendSectionModel localSection{"Your backends (Beta)", std::nullopt, true, true,
                                                     {backend("notes", "Notes", State::stopped())}, std::nullopt};
    BrowserSession::BackendSectionModel remoteSection{
        "Examples", URL::parse("https://example.org/backends.git"), false, false,
        {backend("web", "Web Server", webState, local, remote), backend("db", "Database", State::notInstalled()),
         backend("cron", "Cron", State::error("build failed: missing header\nsecond line"))},
        std::nullopt};
    return {localSection, remoteSection};
}

// The texts of the labels on screen below the widget, in tree order.
std::vector<std::string> labelTexts(Gtk::Widget& widget) {
    std::vector<std::string> texts;
    if (!widget.get_visible()) {
        return texts;
    }
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
        texts.push_back(label->get_text());
    }
    for (Gtk::Widget* child = widget.get_first_child(); child; child = child->get_next_sibling()) {
        for (std::string& text : labelTexts(*child)) {
            texts.push_back(std::move(text));
        }
    }
    return texts;
}

bool showsText(Gtk::Widget& widget, const std::string& text) {
    const auto texts = labelTexts(widget);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace

TEST_F(StartPageViewTest, AgentBoxFollowsTheAgentStateAndItsButtonsLeaveThroughTheDelegate) {
    // A fresh page: the Apps section, no agent box, the logs link.
    EXPECT_EQ(page->agentBox(), nullptr);
    EXPECT_TRUE(page->portTileViews().empty());
    click(*page->logsLinkButton());
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"logs -"}));

    setAgentState(AgentState::notInstalled());
    ASSERT_NE(page->agentBox(), nullptr);
    EXPECT_EQ(page->agentMainButton()->get_label(), "Run");
    EXPECT_EQ(page->agentErrorButton(), nullptr);
    saveSnapshot(*window, "startpage-agent-not-running");
    click(*page->agentMainButton());
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"agentInstall"}));

    setAgentState(AgentState::installing());
    EXPECT_EQ(page->agentMainButton()->get_label(), "Building\u2026");
    EXPECT_FALSE(page->agentMainButton()->get_sensitive());
    saveSnapshot(*window, "startpage-agent-building");

    setAgentState(AgentState::error("\nkestroagent.cpp:12: error: 'socket' was not declared in this scope; "
                                    "did you forget to include a header?\nmake: *** [all] Error 1"));
    EXPECT_EQ(page->agentMainButton()->get_label(), "Retry");
    ASSERT_NE(page->agentErrorButton(), nullptr);
    saveSnapshot(*window, "startpage-agent-failed");
    click(*page->agentErrorButton());
    ASSERT_NE(page->errorDialog(), nullptr);
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(page->errorDialog()), "ok");
    EXPECT_EQ(page->errorDialog(), nullptr);

    // An agent newer than this application: the box says so and offers nothing
    // that would replace it with this older one.
    setAgentState(AgentState::tooNew("The remote kestroagent (protocol version 3) is newer than this version of "
                                     "Wendar supports (up to version 2)."));
    ASSERT_NE(page->agentBox(), nullptr);
    EXPECT_EQ(page->agentMainButton(), nullptr);
    EXPECT_EQ(page->agentErrorButton(), nullptr);
    EXPECT_EQ(labelTexts(*page->agentBox()), (std::vector<std::string>{"Backend agent is newer than Wendar",
                                                                       "Update Wendar to manage backends on this server."}));
    saveSnapshot(*window, "startpage-agent-newer");

    setAgentState(AgentState::connected());
    EXPECT_EQ(page->agentBox(), nullptr);
}

TEST_F(StartPageViewTest, TilesFollowEachPushAndActionsCarryTheirEndpoint) {
    setAgentState(AgentState::connected());
    BrowserSession::PortForwardHistoryEntry grafana;
    grafana.endpoint = {"localhost", 3000};
    grafana.title = "Grafana";
    BrowserSession::PortForwardHistoryEntry plain;
    plain.endpoint = {"localhost", 8080};
    push({{41000, {"localhost", 3000}}, {41001, {"localhost", 8080}}, {41002, {"localhost", 5000}}},
         {grafana, plain}, twoSections(State::stopped(), 1700000000000, 1700000000000), {});
    ASSERT_EQ(page->portTileViews().size(), 3u);
    EXPECT_EQ(page->portTileViews()[0]->titleLabel().get_text(), "Grafana");
    EXPECT_EQ(page->portTileViews()[0]->subtitleLabel().get_text(), "Port 3000");
    EXPECT_FALSE(page->portTileViews()[1]->subtitleLabel().get_visible());
    ASSERT_EQ(page->backendTileViews().size(), 5u); // Notes, New backend, Web Server, Database, Cron
    saveSnapshot(*window, "startpage-backends-installed");

    // A click opens the forward in this tab; the menu opens.
    click(*page->portTileViews()[1]);
    EXPECT_TRUE(page->portTileViews()[1]->showMenu());
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"openForwarded 41001"}));

    // "Forget" of port 8080's row while a push takes port 3000 away: the action
    // still finds 8080's row by its endpoint.
    GVariant* forget8080 = g_variant_ref_sink(endpoint("localhost", 8080));
    push({{41001, {"localhost", 8080}}, {41002, {"localhost", 5000}}}, {plain}, page->backendSections, {});
    activate(*page, "forget-port", forget8080);
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"removeHistory localhost:8080"}));
    // Once the row is gone, the same action does nothing.
    push({{41002, {"localhost", 5000}}}, {}, page->backendSections, {});
    activate(*page, "forget-port", forget8080);
    activate(*page, "open-port", forget8080);
    EXPECT_TRUE(delegate.take().empty());
    g_variant_unref(forget8080);
    activate(*page, "forget-port", endpoint("localhost", 5000));
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"forgetForward 41002"}));

    // The session pushes while it carries out an action (the rows are replaced):
    // what the delegate was handed stays valid.
    BrowserSession::PortForwardHistoryEntry longName;
    longName.endpoint = {"a-host-name-longer-than-any-short-string.example", 9000};
    push({{41003, longName.endpoint}}, {longName}, page->backendSections,
         {{"a-backend-identifier-longer-than-short-strings", {app("a-backend-identifier-longer-than-short-strings", "Lab", 9100)}}});
    delegate.duringCall = [&] { push({}, {}, page->backendSections, {}); };
    activate(*page, "forget-port", endpoint("a-host-name-longer-than-any-short-string.example", 9000));
    push({}, {}, page->backendSections,
         {{"a-backend-identifier-longer-than-short-strings", {app("a-backend-identifier-longer-than-short-strings", "Lab", 9100)}}});
    activate(*page, "stop-hosted-backend", endpoint("localhost", 9100));
    delegate.duringCall = nullptr;
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{
                                   "removeHistory a-host-name-longer-than-any-short-string.example:9000",
                                   "stop a-backend-identifier-longer-than-short-strings"}));

    // Rename through the alert: the typed name is trimmed; spaces only clear it.
    push({{41000, {"localhost", 3000}}}, {grafana}, page->backendSections, {});
    for (auto [typed, expected] : std::vector<std::pair<std::string, std::string>>{
             {"  Dashboards ", "rename localhost:3000 Dashboards"}, {"   ", "rename localhost:3000 <none>"}}) {
        activate(*page, "rename-port", endpoint("localhost", 3000));
        ASSERT_NE(page->renameDialog(), nullptr);
        EXPECT_EQ(page->renameEntry()->get_text(), "Grafana");
        page->renameEntry()->set_text(typed);
        adw_message_dialog_response(ADW_MESSAGE_DIALOG(page->renameDialog()), "save");
        EXPECT_EQ(delegate.take(), (std::vector<std::string>{expected}));
    }
    activate(*page, "rename-port", endpoint("localhost", 3000));
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(page->renameDialog()), "cancel");
    EXPECT_TRUE(delegate.take().empty());

    // Copy Local URL puts the local address on the clipboard.
    activate(*page, "copy-link", endpoint("localhost", 3000));
    bool copied = false;
    std::string text;
    page->get_clipboard()->read_text_async([&](Glib::RefPtr<Gio::AsyncResult>& result) {
        text = page->get_clipboard()->read_text_finish(result);
        copied = true;
    });
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return copied; }, 5s));
    EXPECT_EQ(text, "http://localhost:41000");
}

// Tile icons are decoded off the main thread, scaled down, and kept: a push,
// which makes every tile afresh, shows them at once and decodes nothing again.
// An icon that declares a huge picture costs no memory to speak of: a raster
// one shows the placeholder, a vector one is drawn small.
TEST_F(StartPageViewTest, TileIconsAreDecodedOnceScaledDownAndHugeOnesCostNothing) {
    setAgentState(AgentState::connected());
    const std::vector<HugeImage> huge = hugeImages();
    const Bytes small = greyPNG(64, 64);
    const Bytes& hugePNG = huge.at(0).bytes;
    const Bytes& hugeSVG = huge.at(4).bytes;
    ASSERT_EQ(huge.at(4).fileName, "huge.svg");
    BrowserSession::PortForwardHistoryEntry withIcon;
    withIcon.endpoint = {"localhost", 3000};
    withIcon.title = "Small icon";
    withIcon.faviconData = small;
    BrowserSession::PortForwardHistoryEntry withHugeIcon;
    withHugeIcon.endpoint = {"localhost", 3001};
    withHugeIcon.title = "Huge icon";
    withHugeIcon.faviconData = hugePNG;
    auto lab = app("lab", "Lab", 9100);
    lab.iconData = hugeSVG;
    const std::vector<BrowserSession::PortForwardHistoryEntry> history{withIcon, withHugeIcon};
    const std::map<std::string, std::vector<BrowserSession::HostedWebApp>> apps{{"lab", {lab}}};
    const std::vector<BrowserSession::ForwardedPortPair> forwarded{{41000, {"localhost", 3000}},
                                                                   {41001, {"localhost", 3001}}};

    IconImageCache& cache = IconImageCache::shared();
    resetPeakResident();
    const long before = peakResidentMiB();
    push(forwarded, history, twoSections(State::stopped(), 1, 1), apps);
    ASSERT_TRUE(waitFor([&] { return cache.cached(small) && cache.cached(hugePNG) && cache.cached(hugeSVG); }, 60s));
    runPendingEvents();
    EXPECT_LT(peakResidentMiB() - before, 64);

    // Which tile shows which icon: a picture, or the placeholder's icon name.
    auto shown = [&] {
        std::map<std::string, std::string> icons;
        for (PortTileView* tile : page->portTileViews()) {
            const Gtk::Image& image = tile->iconImage();
            std::string what = image.get_icon_name();
            if (image.get_storage_type() == Gtk::Image::Type::PAINTABLE) {
                auto paintable = image.get_paintable();
                what = std::to_string(paintable->get_intrinsic_width()) + "x" +
                       std::to_string(paintable->get_intrinsic_height());
            }
            icons[tile->titleLabel().get_text()] = what;
        }
        return icons;
    };
    const std::map<std::string, std::string> expected{
        {"Small icon", "64x64"}, {"Huge icon", "web-browser-symbolic"}, {"Lab", "256x256"}};
    EXPECT_EQ(shown(), expected);
    saveSnapshot(*window, "startpage-tile-icons");

    const std::size_t decodes = cache.decodesStarted();
    page->rebuildPortRows();
    page->rebuildContent();
    EXPECT_EQ(shown(), expected) << "a kept icon shows as the tile is made";
    push(forwarded, history, page->backendSections, apps);
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(cache.decodesStarted(), decodes);
}

TEST_F(StartPageViewTest, BackendTilesMenusAndTheFlashOfTheirApps) {
    setAgentState(AgentState::connected());
    push({{41000, {"localhost", 3000}}}, {}, twoSections(State::running(77), 1700000000000, 1700000000000),
         {{"web", {app("web", "Web UI", 3000), app("web", "Admin", 3001)}}});
    ASSERT_EQ(page->portTileViews().size(), 2u); // Admin, then Web UI, which the forward serves
    EXPECT_EQ(page->portTileViews()[1]->titleLabel().get_text(), "Web UI");
    saveSnapshot(*window, "startpage-backends-running");

    // An app tile opens its server port; clicking the running backend flashes its apps.
    click(*page->portTileViews()[1]);
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"openServer 3000"}));
    BackendTileView* web = page->backendTileViews()[2];
    ASSERT_EQ(web->titleLabel().get_text(), "Web Server");
    click(*web);
    EXPECT_TRUE(page->portTileViews()[0]->isFlashing());
    EXPECT_TRUE(page->portTileViews()[1]->isFlashing());
    EXPECT_TRUE(delegate.take().empty());

    // Clicks on tiles that are not running, and the New backend tile.
    click(*page->backendTileViews()[0]);
    click(*page->backendTileViews()[1]);
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"startOrInstall notes", "newBackend"}));
    EXPECT_TRUE(web->showMenu());

    // Every backend action carries the identifier; one that left the page is ignored.
    for (const char* action : {"install-backend", "start-backend", "stop-backend", "refresh-backend-status",
                               "update-backend", "remove-backend", "view-backend-logs"}) {
        activate(*page, action, g_variant_new_string("web"));
        activate(*page, action, g_variant_new_string("gone"));
    }
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"install web", "start web", "stop web", "refreshStatus web",
                                                         "update web", "remove web", "logs web"}));
    web->menuPopover().popdown(); // a push waits while a tile's menu is open
    activate(*page, "stop-hosted-backend", endpoint("localhost", 3001));
    activate(*page, "new-backend", nullptr);
    click(*page->refreshButtons()[0]);
    click(*page->refreshButtons()[1]);
    EXPECT_EQ(page->refreshButtons()[0]->get_name(), "local-repo");
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"stop web", "newBackend", "refreshRepository -",
                                                         "refreshRepository https://example.org/backends.git"}));

    // An update: the marked tile.
    push(page->forwardedPorts, {}, twoSections(State::stopped(), 1700000000000, 1700000360000), {});
    EXPECT_EQ(page->backendTileViews()[2]->subtitleLabel().get_text(), "Disabled \u2022 Update available");
    saveSnapshot(*window, "startpage-backend-update");
}

// A screen reader reads a tile's menu as it opens; View Logs takes the page out
// of its window, as the tab's content does, and the screen reader fills its
// cache from every object the application has published while the page is out;
// Back puts the page in again. The toolkit meets no part of the page that was
// published while out of its window (criticals end this program).
// StartPageViewAccessibleTest runs this with the screen reader.
TEST_F(StartPageViewTest, APageComesBackIntoItsWindowAfterAScreenReaderReadItsTileMenu) {
    setAgentState(AgentState::connected());
    push({}, {}, twoSections(State::running(77), 1700000000000, 1700000000000), {});
    BackendTileView* web = page->backendTileViews()[2];
    ASSERT_EQ(web->titleLabel().get_text(), "Web Server");
    ASSERT_TRUE(web->showMenu());
    ASSERT_TRUE(waitFor([&] { return web->menuPopover().get_mapped(); }));
    readScreen();
    GtkWidget* viewLogs = menuItem(GTK_WIDGET(web->menuPopover().gobj()), "View Logs");
    ASSERT_NE(viewLogs, nullptr);
    ASSERT_TRUE(gtk_widget_grab_focus(viewLogs));
    g_object_ref(page->gobj()); // the tab's content keeps the page while its logs page shows
    delegate.duringCall = [&] { window->unset_child(); };
    ASSERT_TRUE(gtk_widget_activate(viewLogs));
    delegate.duringCall = nullptr;
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"logs web"}));
    ASSERT_EQ(page->get_root(), nullptr);
    readScreen();

    window->set_child(*page); // Back
    g_object_unref(page->gobj());
    ASSERT_TRUE(waitFor([&] { return page->get_mapped(); }));
    if (screenReader()) {
        const auto tree = AccessibilityTree::ofThisProcess();
        EXPECT_TRUE(AccessibilityTree::contains(tree, "button", "Web Server, Enabled")) << AccessibilityTree::dump(tree);
    }
    // Its menu opens again, with its items.
    ASSERT_TRUE(page->backendTileViews()[2]->showMenu());
    ASSERT_TRUE(waitFor([&] { return page->backendTileViews()[2]->menuPopover().get_mapped(); }));
    EXPECT_NE(menuItem(GTK_WIDGET(page->backendTileViews()[2]->menuPopover().gobj()), "View Logs"), nullptr);
    saveSnapshot(*window, "startpage-back-after-screen-reader");
    page->backendTileViews()[2]->menuPopover().popdown();
}

namespace {

// The items of an open menu as the user sees them, in order; a disabled one in brackets.
std::vector<std::string> menuItemsOnScreen(GtkWidget* menu) {
    std::vector<std::string> items;
    for (GtkWidget* child = gtk_widget_get_first_child(menu); child; child = gtk_widget_get_next_sibling(child)) {
        if (!gtk_widget_get_mapped(child)) {
            continue;
        }
        if (std::string_view(G_OBJECT_TYPE_NAME(child)) == "GtkModelButton") {
            char* text = nullptr;
            g_object_get(child, "text", &text, nullptr);
            items.push_back(gtk_widget_is_sensitive(child) ? std::string(text) : "[" + std::string(text) + "]");
            g_free(text);
        }
        for (std::string& item : menuItemsOnScreen(child)) {
            items.push_back(std::move(item));
        }
    }
    return items;
}

// The item of the menu that has the keyboard focus; empty when the focus is not in the menu.
std::string focusedMenuItem(Gtk::Window& window, GtkWidget* menu) {
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window.gobj()));
    if (!focus || !gtk_widget_is_ancestor(focus, menu)) {
        return {};
    }
    char* text = nullptr;
    if (std::string_view(G_OBJECT_TYPE_NAME(focus)) == "GtkModelButton") {
        g_object_get(focus, "text", &text, nullptr);
    }
    std::string title = text ? text : "(a part of the menu)";
    g_free(text);
    return title;
}

} // namespace

// A keyboard user opens a tile's menu as any context menu: with the tile
// focused, Shift+F10 or the Menu key, the keys sent through the X server as the
// keyboard's are. The arrows then move through the items, Return chooses one,
// Escape closes the menu; each tile tells assistive technologies it has a menu.
// StartPageViewAccessibleTest runs this with a screen reader reading the page.
TEST_F(StartPageViewTest, TileMenusOpenFromTheKeyboardWhileAScreenReaderReads) {
    setAgentState(AgentState::connected());
    BrowserSession::PortForwardHistoryEntry grafana;
    grafana.endpoint = {"localhost", 3000};
    grafana.title = "Grafana";
    push({{41000, {"localhost", 3000}}, {41001, {"localhost", 8080}}}, {grafana},
         twoSections(State::running(77), 1700000000000, 1700000000000), {{"web", {app("web", "Web UI", 9100)}}});
    auto tile = [&](const std::string& title) -> Gtk::Button* {
        for (PortTileView* port : page->portTileViews()) {
            if (port->titleLabel().get_text().raw() == title) {
                return port;
            }
        }
        for (BackendTileView* backendTile : page->backendTileViews()) {
            if (backendTile->titleLabel().get_text().raw() == title) {
                return backendTile;
            }
        }
        return nullptr;
    };
    const std::vector<std::string> backendActions{"Refresh Status", "View Logs", "Reinstall", "Remove backend"};
    auto withFirst = [&](const std::string& first) {
        std::vector<std::string> items{first};
        items.insert(items.end(), backendActions.begin(), backendActions.end());
        return items;
    };
    struct TileMenu {
        std::string tile;
        std::vector<std::string> items;
    };
    const std::vector<TileMenu> tiles{
        {"Grafana", {"Open", "Rename", "Copy Local URL", "Open in Default Browser", "Forget"}}, // with a history entry
        {"Port 8080", {"Open", "Copy Local URL", "Open in Default Browser"}},                  // without one
        {"Web UI", {"Open", "Copy Local URL", "Open in Default Browser", "Stop backend"}},      // an app of a backend
        {"Web Server", withFirst("Stop")},                                                     // running
        {"Notes", withFirst("Start")},                                                         // stopped
        {"Database", withFirst("Install")},                                                    // not installed
        {"Cron", withFirst("Install")},                                                        // failed
        {"New backend", {"New Backend\u2026"}},
    };
    // Each tile tells assistive technologies that it has a menu (GTK 4.8's
    // AT-SPI bridge keeps the property without publishing it as a state yet).
    for (const TileMenu& row : screenReader() ? tiles : std::vector<TileMenu>{}) {
        SCOPED_TRACE(row.tile);
        Gtk::Button* button = tile(row.tile);
        ASSERT_NE(button, nullptr);
        char* mismatch = gtk_test_accessible_check_property(GTK_ACCESSIBLE(button->gobj()),
                                                            GTK_ACCESSIBLE_PROPERTY_HAS_POPUP, TRUE);
        EXPECT_EQ(mismatch ? std::string(mismatch) : "", "") << "the tile does not say it has a menu";
        g_free(mismatch);
    }
    readScreen();
    for (const char* key : {"shift+F10", "Menu"}) {
        for (const TileMenu& row : tiles) {
            SCOPED_TRACE(std::string(key) + " on " + row.tile);
            Gtk::Button* button = tile(row.tile);
            ASSERT_NE(button, nullptr);
            auto* menu = GTK_WIDGET(button->get_last_child()->gobj());
            ASSERT_TRUE(GTK_IS_POPOVER_MENU(menu));
            ASSERT_TRUE(button->grab_focus());
            typeOnKeyboard(*window, key);
            ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(menu); }, 10s)) << "no menu opened";
            EXPECT_EQ(menuItemsOnScreen(menu), row.items);
            // The keys go to the menu now: its arrows reach the items.
            EXPECT_TRUE(waitFor([&] { return !focusedMenuItem(*window, menu).empty(); }, 10s))
                << "the focus stays outside the open menu";
            if (std::string(key) == "Menu" && row.tile == "Web Server") {
                readScreen();
                saveSnapshot(menu, "startpage-tile-menu-from-keyboard");
            }
            typeOnKeyboard(*window, "Escape");
            ASSERT_TRUE(waitFor([&] { return !gtk_widget_get_mapped(menu); }, 10s)) << "Escape left the menu open";
            EXPECT_TRUE(button->has_focus()) << "the focus did not come back to the tile";
        }
    }
    EXPECT_TRUE(delegate.take().empty()) << "opening and closing a menu does nothing";

    // Down until the wanted item is the one marked, then Return: the running
    // backend is removed by keys alone.
    Gtk::Button* web = tile("Web Server");
    auto* menu = GTK_WIDGET(web->get_last_child()->gobj());
    ASSERT_TRUE(web->grab_focus());
    typeOnKeyboard(*window, "Menu");
    ASSERT_TRUE(waitFor([&] { return !focusedMenuItem(*window, menu).empty(); }, 10s));
    for (int presses = 0; focusedMenuItem(*window, menu) != "Remove backend"; presses++) {
        ASSERT_LT(presses, 8) << "Down never reached Remove backend; the focus is on "
                              << focusedMenuItem(*window, menu);
        const std::string before = focusedMenuItem(*window, menu);
        typeOnKeyboard(*window, "Down");
        ASSERT_TRUE(waitFor([&] { return focusedMenuItem(*window, menu) != before; }, 10s))
            << "Down left the focus on " << before;
    }
    saveSnapshot(menu, "startpage-tile-menu-item-by-keys");
    typeOnKeyboard(*window, "Return");
    ASSERT_TRUE(waitFor([&] { return !delegate.calls.empty(); }, 10s));
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"remove web"}));
    EXPECT_TRUE(waitFor([&] { return !gtk_widget_get_mapped(menu); }, 10s));

    // The session answers with a push, which makes every tile anew: the
    // keyboard stays on the backend's tile.
    ASSERT_TRUE(waitFor([&] { return web->has_focus(); }, 10s));
    push(page->forwardedPorts, page->historyEntries, page->backendSections, page->hostedAppsByBackend);
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window->gobj()));
    ASSERT_NE(tile("Web Server"), nullptr);
    EXPECT_EQ(focus, GTK_WIDGET(tile("Web Server")->gobj())) << "the rebuild took the focus away";
}

// "Run" and "Retry" leave the keyboard where the user goes on: the box while
// the agent is built ("Building…" takes no focus), "Retry" when it failed and
// the first backend once it runs. Each state comes as the session pushes it.
TEST_F(StartPageViewTest, TheAgentBoxKeepsTheKeyboardFromRunToTheBackendsWhileAScreenReaderReads) {
    setAgentState(AgentState::notInstalled());
    push({}, {}, twoSections(State::stopped(), std::nullopt, std::nullopt), {});
    ASSERT_TRUE(page->agentMainButton()->grab_focus());
    typeOnKeyboard(*window, "Return");
    ASSERT_TRUE(waitFor([&] { return !delegate.calls.empty(); }, 10s));
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"agentInstall"}));
    struct Step {
        std::string snapshot;
        AgentState state;
        std::string announced; // "role 'name'" as a screen reader hears the focus
        std::function<Gtk::Widget*()> focused;
    };
    const std::vector<Step> steps{
        {"building", AgentState::installing(), "group 'Enable backend management? Building\u2026'",
         [&] { return page->agentBox(); }},
        {"failed", AgentState::error("mkdir: cannot create directory '.kestroagent': File exists"), "button 'Retry'",
         [&] { return page->agentMainButton(); }},
        {"building-again", AgentState::installing(), "group 'Enable backend management? Building\u2026'",
         [&] { return page->agentBox(); }},
        {"connected", AgentState::connected(), "button 'Notes, Disabled'",
         [&]() -> Gtk::Widget* { return page->backendTileViews().front(); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.snapshot);
        setAgentState(step.state);
        ASSERT_NE(step.focused(), nullptr);
        EXPECT_TRUE(step.focused()->has_focus()) << "the rebuild took the focus away";
        if (screenReader()) {
            const auto tree = AccessibilityTree::ofThisProcess();
            const size_t focused = AccessibilityTree::focused(tree);
            EXPECT_EQ(focused == tree.size() ? "(nothing)" : tree[focused].describe(), step.announced);
        }
        window->set_focus_visible(true); // as a key leaves it
        saveSnapshot(*window, "startpage-agent-focus-" + step.snapshot);
    }
}

TEST_F(StartPageViewTest, BackendTilesAreDimmedAndInertUntilTheAgentConnects) {
    setAgentState(AgentState::notInstalled());
    push({}, {}, twoSections(State::stopped(), std::nullopt, std::nullopt), {});
    for (BackendTileView* tile : page->backendTileViews()) {
        const bool create = !tile->kind().has_value();
        EXPECT_EQ(tile->isDisabled(), !create);
        EXPECT_DOUBLE_EQ(tile->get_opacity(), create ? 1.0 : 0.4);
        EXPECT_EQ(tile->subtitleLabel().get_visible(), create);
        EXPECT_EQ(tile->showMenu(), create);
        click(*tile);
    }
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"newBackend"}));
}

// The agent was lost (the Refresh that looked for it found it gone): the box
// says so, the backend tiles are dimmed and show their names alone. What a
// screen reader says of a tile is what the screen shows of it, no status; the
// tiles are no stops of the keyboard; an app's "Stop backend", which could not
// reach the server, is offered as unavailable; the full error reads with named
// scroll bars. Keys go through the X server as the keyboard's do.
// StartPageViewAccessibleTest runs this with a screen reader reading the page.
TEST_F(StartPageViewTest, ALostAgentsTilesSayWhatTheyShowToAScreenReaderAndOfferNoStop) {
    setAgentState(AgentState::error("kestroagent is not running on the server.\nThe agent's socket is gone."));
    push({}, {}, twoSections(State::running(77), 1700000000000, 1700000000000),
         {{"web", {app("web", "Web UI", 9100)}}});
    ASSERT_EQ(page->portTileViews().size(), 1u);
    PortTileView& webUI = *page->portTileViews()[0];
    ASSERT_EQ(webUI.titleLabel().get_text(), "Web UI");
    saveSnapshot(*window, "startpage-agent-lost");

    if (screenReader()) {
        const auto tree = AccessibilityTree::ofThisProcess();
        for (const char* name : {"Web Server", "Notes", "Database", "Cron"}) {
            SCOPED_TRACE(name);
            const size_t tile = AccessibilityTree::find(tree, "button", name);
            EXPECT_LT(tile, tree.size()) << "the dimmed tile is not read by its name alone\n"
                                         << AccessibilityTree::dump(tree);
        }
        EXPECT_FALSE(AccessibilityTree::contains(tree, "button", "Web Server, Enabled"))
            << "a status the screen does not show\n" << AccessibilityTree::dump(tree);
        EXPECT_TRUE(AccessibilityTree::contains(tree, "button", "New backend, Create a new app"))
            << AccessibilityTree::dump(tree);
    }

    // Tab from the app tile goes round the page: never onto a dimmed tile.
    ASSERT_TRUE(webUI.grab_focus());
    std::vector<std::string> stops;
    for (int presses = 0; presses < 12; presses++) {
        typeOnKeyboard(*window, "Tab");
        runPendingEvents();
        Gtk::Widget* focus = window->get_focus();
        for (BackendTileView* tile : page->backendTileViews()) {
            if (focus && (focus == tile || focus->is_ancestor(*tile))) {
                stops.push_back(tile->titleLabel().get_text());
            }
        }
    }
    EXPECT_EQ(stops, std::vector<std::string>(stops.size(), "New backend")) << "a dimmed tile took the focus";

    // The app tile's menu from the keyboard: "Stop backend" shows, unavailable,
    // and the arrows pass it by.
    auto* menu = GTK_WIDGET(webUI.menuPopover().gobj());
    ASSERT_TRUE(webUI.grab_focus());
    typeOnKeyboard(*window, "Menu");
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(menu); }, 10s)) << "no menu opened";
    EXPECT_EQ(menuItemsOnScreen(menu),
              (std::vector<std::string>{"Open", "Copy Local URL", "Open in Default Browser", "[Stop backend]"}));
    ASSERT_TRUE(waitFor([&] { return !focusedMenuItem(*window, menu).empty(); }, 10s));
    std::vector<std::string> marked;
    for (int presses = 0; presses < 5; presses++) {
        marked.push_back(focusedMenuItem(*window, menu));
        const std::string before = marked.back();
        typeOnKeyboard(*window, "Down");
        waitFor([&] { return focusedMenuItem(*window, menu) != before; }, 2s);
    }
    EXPECT_EQ(std::count(marked.begin(), marked.end(), "Stop backend"), 0) << "the arrows stopped on it";
    saveSnapshot(menu, "startpage-agent-lost-app-menu");
    if (screenReader()) {
        const auto tree = treeOnceItShows(
            [](const auto& nodes) { return AccessibilityTree::contains(nodes, "menu item", "Stop backend"); });
        const size_t stop = AccessibilityTree::find(tree, "menu item", "Stop backend");
        ASSERT_LT(stop, tree.size()) << AccessibilityTree::dump(tree);
        EXPECT_FALSE(tree[stop].has("sensitive")) << AccessibilityTree::dump(tree);
    }
    typeOnKeyboard(*window, "Escape");
    ASSERT_TRUE(waitFor([&] { return !gtk_widget_get_mapped(menu); }, 10s));
    EXPECT_TRUE(delegate.take().empty()) << "nothing was sent to the lost agent";

    // "View Full Error" from the keyboard: the alert's text scrolls with named scroll bars.
    ASSERT_NE(page->agentErrorButton(), nullptr);
    ASSERT_TRUE(page->agentErrorButton()->grab_focus());
    typeOnKeyboard(*window, "Return");
    ASSERT_TRUE(waitFor([&] { return page->errorDialog() != nullptr; }, 10s));
    Gtk::Window& alert = *Glib::wrap(GTK_WINDOW(page->errorDialog()));
    ASSERT_TRUE(waitFor([&] { return alert.get_mapped(); }, 10s));
    saveSnapshot(alert, "startpage-agent-lost-full-error");
    if (screenReader()) {
        const auto tree = treeOnceItShows(
            [](const auto& nodes) { return AccessibilityTree::contains(nodes, "alert", "Kestroagent Build Failed"); });
        const auto dialog =
            AccessibilityTree::subtree(tree, AccessibilityTree::find(tree, "alert", "Kestroagent Build Failed"));
        ASSERT_FALSE(dialog.empty()) << AccessibilityTree::dump(tree);
        EXPECT_EQ(AccessibilityTree::problems(dialog), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
        EXPECT_TRUE(AccessibilityTree::contains(dialog, "scroll bar", "Scroll Full Error"))
            << AccessibilityTree::dump(tree);
    }
    typeOnKeyboard(alert, "Escape");
    ASSERT_TRUE(waitFor([&] { return page->errorDialog() == nullptr; }, 10s)) << "Escape left the alert open";

    // The agent is back: the tiles show and say their status, and the app's backend can be stopped.
    setAgentState(AgentState::connected());
    if (screenReader()) {
        const auto tree = treeOnceItShows(
            [](const auto& nodes) { return AccessibilityTree::contains(nodes, "button", "Web Server, Enabled"); });
        EXPECT_TRUE(AccessibilityTree::contains(tree, "button", "Web Server, Enabled")) << AccessibilityTree::dump(tree);
    }
    ASSERT_EQ(page->portTileViews().size(), 1u);
    ASSERT_TRUE(page->portTileViews()[0]->showMenu());
    menu = GTK_WIDGET(page->portTileViews()[0]->menuPopover().gobj());
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(menu); }, 10s));
    EXPECT_EQ(menuItemsOnScreen(menu),
              (std::vector<std::string>{"Open", "Copy Local URL", "Open in Default Browser", "Stop backend"}));
    page->portTileViews()[0]->menuPopover().popdown();
}

TEST_F(StartPageViewTest, LogsPageListsBackendsAndTellsOnlyUserSelections) {
    auto* logs = Gtk::make_managed<BackendLogsView>();
    logs->delegate = &delegate;
    window->set_child(*logs);
    EXPECT_TRUE(waitFor([&] { return logs->listPlaceholderLabel().get_visible(); }));
    EXPECT_EQ(logs->placeholderLabel().get_text(), "No backends available.");

    std::string longLog;
    for (int i = 0; i < 200; i++) {
        longLog += "line " + std::to_string(i) + ": GET /api/items 200\n";
    }
    const std::vector<BrowserSession::AppBackendStatus> statuses{
        backend("web", "Web Server", State::running(4242)),
        {"kestroagent", "kestroagent", State::running(0), {}, {}},
        backend("db", "database", State::stopped())};
    BackendLogsSnapshot agentLog{"kestroagent", "kestroagent started\n", false, std::nullopt, std::nullopt, false};
    BackendLogsSnapshot webLog{"web", longLog, true, std::nullopt, std::nullopt, false};
    BackendLogsSnapshot dbLog{"db", "", false, std::nullopt, std::string("no such backend"), true};
    logs->updateBackendLogs(statuses, {agentLog, webLog, dbLog});
    ASSERT_TRUE(waitFor([&] { return logs->backendStatuses().size() == 3u; }));
    EXPECT_EQ(logs->backendStatuses()[0].identifier, "kestroagent");
    EXPECT_EQ(logs->backendStatuses()[1].identifier, "db");
    EXPECT_EQ(logs->selectedIdentifier(), "kestroagent");
    EXPECT_TRUE(delegate.take().empty());

    // The user picks the web server: the delegate hears of it once.
    logs->list().select_row(*logs->list().get_row_at_index(2));
    logs->list().select_row(*logs->list().get_row_at_index(2));
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"select web"}));
    EXPECT_TRUE(waitFor([&] { return logs->truncatedLabel().get_visible(); }));
    EXPECT_EQ(std::string(logs->truncatedLabel().get_text()), BackendLogsView::truncationNotice());
    // The log follows its end as it grows.
    webLog.contents += "line 200: the newest\n";
    logs->updateBackendLogs(statuses, {agentLog, webLog, dbLog});
    auto adjustment = logs->logScrollView().get_vadjustment();
    EXPECT_TRUE(waitFor([&] {
        return adjustment->get_value() + adjustment->get_page_size() >= adjustment->get_upper() - 4;
    })) << "value " << adjustment->get_value() << " page " << adjustment->get_page_size() << " upper "
        << adjustment->get_upper();
    saveSnapshot(*window, "backend-logs");

    // A loading snapshot with an error shows the error, and the spinner runs.
    logs->list().select_row(*logs->list().get_row_at_index(1));
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"select db"}));
    auto buffer = logs->logTextView().get_buffer();
    EXPECT_EQ(buffer->get_text(), "no such backend");
    EXPECT_TRUE(logs->loadingIndicator().get_visible());

    // The selected backend leaves: the first row is selected, silently.
    logs->updateBackendLogs({statuses[0], statuses[1]}, {agentLog, webLog});
    EXPECT_EQ(logs->selectedIdentifier(), "kestroagent");
    EXPECT_EQ(buffer->get_text(), "kestroagent started\n");
    EXPECT_TRUE(delegate.take().empty());
}

TEST_F(StartPageViewTest, ARepositoryThatFailedToLoadSaysSoWithTheReason) {
    setAgentState(AgentState::connected());
    BrowserSession::BackendSectionModel empty{"https://empty.example/backends", URL::parse("https://empty.example/backends"),
                                              false, false, {}, std::nullopt};
    BrowserSession::BackendSectionModel failed{"https://missing.example/backends",
                                               URL::parse("https://missing.example/backends"), false, false, {}, std::nullopt};
    failed.loadFailure = "The server answered with HTTP status 404";
    BrowserSession::BackendSectionModel local{"Your backends (Beta)", std::nullopt, true, true, {}, std::nullopt};
    push({}, {}, {local, empty, failed}, {});
    saveSnapshot(*window, "startpage-repository-failed");

    const auto texts = labelTexts(*page);
    const auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    // Each section's text follows its own title; only the empty one reads as empty.
    ASSERT_TRUE(showsText(*page, "This repository has no backends."));
    EXPECT_EQ(at("This repository has no backends."), at("https://empty.example/backends") + 1);
    ASSERT_TRUE(showsText(*page, "This repository could not be loaded: The server answered with HTTP status 404"));
    EXPECT_EQ(at("This repository could not be loaded: The server answered with HTTP status 404"),
              at("https://missing.example/backends") + 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "This repository has no backends."), 1);
    EXPECT_EQ(page->backendTileViews().size(), 1u) << "the local section keeps its New backend tile";

    // The local repository fails as a remote one does: in its own section, not as an empty one.
    local.loadFailure = "Unable to open /home/u/Library/dev.zorvane.Wendar/backends/v0/webapps.db: not a regular file";
    push({}, {}, {local, empty}, {});
    saveSnapshot(*window, "startpage-local-repository-failed");
    const auto localTexts = labelTexts(*page);
    const auto localAt = [&](const std::string& text) {
        return std::find(localTexts.begin(), localTexts.end(), text) - localTexts.begin();
    };
    const std::string localFailure = "This repository could not be loaded: " + *local.loadFailure;
    ASSERT_TRUE(showsText(*page, localFailure));
    EXPECT_EQ(localAt(localFailure), localAt("Your backends (Beta)") + 1);
    EXPECT_FALSE(showsText(*page, "No backends defined yet."));
    ASSERT_EQ(page->backendTileViews().size(), 1u) << "a new backend can still be made";
    click(*page->backendTileViews()[0]);
    EXPECT_EQ(delegate.take(), (std::vector<std::string>{"newBackend"}));
}

namespace {

// The colours that the labels below the widget are drawn in, in tree order.
std::vector<GdkRGBA> labelColours(GtkWidget* widget) {
    std::vector<GdkRGBA> colours;
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) {
        GdkRGBA colour{};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_style_context_get_color(gtk_widget_get_style_context(widget), &colour);
        G_GNUC_END_IGNORE_DEPRECATIONS
        colours.push_back(colour);
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        for (const GdkRGBA& colour : labelColours(child)) {
            colours.push_back(colour);
        }
    }
    return colours;
}

} // namespace

// An idle tile is drawn dimmed, but its menu, a child of the tile, is drawn as
// every menu is: its items work and must not look disabled.
TEST_F(StartPageViewTest, AnIdleTilesMenuIsNotDimmedWithTheTile) {
    setAgentState(AgentState::connected());
    push({}, {}, twoSections(State::running(77), 1700000000000, 1700000000000), {});
    auto tileOf = [&](const std::string& id) -> BackendTileView* {
        for (BackendTileView* tile : page->backendTileViews()) {
            if (tile->kind() && tile->kind()->identifier == id) {
                return tile;
            }
        }
        return nullptr;
    };
    BackendTileView* running = tileOf("web");
    ASSERT_NE(running, nullptr);
    ASSERT_FALSE(running->has_css_class("idle"));
    ASSERT_TRUE(running->showMenu());
    ASSERT_TRUE(waitFor([&] { return running->menuPopover().get_mapped(); }));
    const std::vector<GdkRGBA> menuColours = labelColours(GTK_WIDGET(running->menuPopover().gobj()));
    ASSERT_FALSE(menuColours.empty());
    const GdkRGBA plainTitle = labelColours(GTK_WIDGET(running->titleLabel().gobj())).at(0);
    running->menuPopover().popdown();

    for (const char* id : {"notes", "db", "cron"}) {
        SCOPED_TRACE(id);
        BackendTileView* idle = tileOf(id);
        ASSERT_NE(idle, nullptr);
        ASSERT_TRUE(idle->has_css_class("idle"));
        // The tile itself stays dimmed.
        EXPECT_LT(labelColours(GTK_WIDGET(idle->titleLabel().gobj())).at(0).alpha, plainTitle.alpha);
        ASSERT_TRUE(idle->showMenu());
        ASSERT_TRUE(waitFor([&] { return idle->menuPopover().get_mapped(); }));
        for (const GdkRGBA& colour : labelColours(GTK_WIDGET(idle->menuPopover().gobj()))) {
            EXPECT_TRUE(gdk_rgba_equal(&colour, &menuColours.front()))
                << "a menu item drawn in alpha " << colour.alpha << " instead of " << menuColours.front().alpha;
        }
        if (std::string(id) == "notes") {
            waitForFrames(GTK_WIDGET(idle->menuPopover().gobj()));
            saveSnapshot(idle->menuPopover(), "startpage-idle-tile-menu");
        }
        idle->menuPopover().popdown();
    }
}
