// The start page and the logs page on the whole road, as a user meets them: the
// real app (AppDelegate, a tab's content view) logged in to a throwaway sshd on
// loopback through the real KestroSSH, the agent built on the server, a remote
// repository over loopback HTTP and a local repository folder, all driven
// through the page's own buttons, tile menus and the rename alert. Snapshots of
// each state go to build/snapshots/.

#include "tests/startpage/AgentRoadFixture.h"
#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/window/GtkTestSupport.h"

#include "app/content/BrowserContentView.h"
#include "app/session/BackendRepositorySettings.h"
#include "app/session/ErrorText.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/BackendRepositoriesWindowController.h"
#include "app/startpage/BackendLogsView.h"
#include "app/startpage/StartPageView.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserWindowController.h"
#include "app/window/DesktopActions.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/HTTPClient.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/CapturedStandardOutput.h"
#include "tests/support/FreePort.h"
#include "tests/support/ServerSideHttpServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TextContains.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;
using AgentState = BrowserSession::KestroAgentState;
using State = BrowserSession::AppBackendStatus::State;

namespace {

// Opens the tile's menu as its right click does and chooses the item with this
// title as a user does: the pointer over the item gives it the focus, and the
// click (or Enter) activates it, which closes the menu and runs its action.
// readOpenMenu, when given, reads the screen while the menu is open, as a
// screen reader does when a menu opens.
template <typename Tile>
void chooseMenuItem(Tile& tile, const std::string& title, const std::string& snapshot = {},
                    const std::function<void()>& readOpenMenu = {}) {
    ASSERT_TRUE(tile.showMenu()) << title;
    Gtk::PopoverMenu& popover = tile.menuPopover();
    ASSERT_TRUE(waitFor([&] { return popover.get_mapped(); }));
    if (!snapshot.empty()) {
        saveSnapshot(popover, snapshot);
    }
    if (readOpenMenu) {
        readOpenMenu();
    }
    GtkWidget* item = menuItem(GTK_WIDGET(popover.gobj()), title);
    ASSERT_NE(item, nullptr) << "no item " << title;
    ASSERT_TRUE(gtk_widget_grab_focus(item)) << title;
    ASSERT_TRUE(gtk_widget_activate(item)) << title;
}

std::vector<std::string> menuTitles(Glib::RefPtr<Gio::MenuModel> menu) {
    std::vector<std::string> titles;
    std::function<void(GMenuModel*)> walk = [&](GMenuModel* model) {
        for (int i = 0; i < g_menu_model_get_n_items(model); i++) {
            char* label = nullptr;
            if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
                titles.emplace_back(label);
                g_free(label);
            }
            if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
                walk(section);
                g_object_unref(section);
            }
        }
    };
    walk(menu->gobj());
    return titles;
}

BackendTileView* backendTile(StartPageView& page, const std::string& identifier) {
    for (BackendTileView* tile : page.backendTileViews()) {
        if (tile->kind() && tile->kind()->identifier == identifier) {
            return tile;
        }
    }
    return nullptr;
}

PortTileView* portTile(StartPageView& page, std::int32_t serverPort) {
    for (PortTileView* tile : page.portTileViews()) {
        if (StartPageModel::rowEndpoint(tile->row()).port == serverPort) {
            return tile;
        }
    }
    return nullptr;
}

// The tile of the backend shows this status word (and nothing after it unless asked).
bool backendTileReads(StartPageView& page, const std::string& identifier, const std::string& subtitle,
                      std::chrono::milliseconds limit = 60s) {
    return waitFor(
        [&] {
            BackendTileView* tile = backendTile(page, identifier);
            return tile && std::string(tile->subtitleLabel().get_text()) == subtitle;
        },
        limit);
}

// What has the keyboard focus in the tab's window, for failure messages.
std::string focusDescription(BrowserWindowController& tab) {
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(tab.tabGroup()->gobj()));
    if (!focus) {
        return "nothing has the focus";
    }
    return std::string("the focus is on a ") + G_OBJECT_TYPE_NAME(focus);
}

// The logs page opens with the keyboard in its list: on the selected backend's row.
bool focusIsOnSelectedRow(BrowserWindowController& tab, BackendLogsView& logs) {
    return waitFor([&] {
        Gtk::ListBoxRow* selected = logs.list().get_selected_row();
        return selected && gtk_root_get_focus(GTK_ROOT(tab.tabGroup()->gobj())) == GTK_WIDGET(selected->gobj());
    });
}

std::string fetchText(std::int32_t localPort, const std::string& path = "/") {
    try {
        auto body =
            blockOn(HTTPClient::fetch(*URL::parse("http://127.0.0.1:" + std::to_string(localPort) + path), 1 << 20));
        return std::string(body.begin(), body.end());
    } catch (const HTTPError&) {
        return {}; // a 404 page: the request is what the log shows
    }
}

class StartPageEndToEndTest : public AgentRoadFixture {
protected:
    static void SetUpTestSuite() { startApp("dev.zorvane.WendarStartPageTest"); }
    static void TearDownTestSuite() { endApp(); }

    static std::shared_ptr<BrowserWindowController> openServerWindow(const SavedServer& server) {
        return app->openServerWindow(server);
    }

    static void closeAndEnd(const std::shared_ptr<BrowserWindowController>& tab) {
        auto session = tab->session;
        tab->close();
        const pid_t pid = session->kestroSSHProcessID();
        session->tearDown(false);
        EXPECT_TRUE(waitFor([pid] { return kill(pid, 0) != 0; }, 10s));
    }

    static void type(const std::shared_ptr<BrowserWindowController>& tab, const std::string& text) {
        typeIntoAddressBar(tab, text);
    }

    static bool shows(BrowserContentView& content, const std::string& title) {
        return showsWebPage(content, title, 60s);
    }

    static void snapshot(const std::shared_ptr<BrowserWindowController>& tab, const std::string& name) {
        saveSnapshot(*tab->tabGroup(), name);
    }
};

TEST_F(StartPageEndToEndTest, TheAgentBackendsAppsAndLogsFromLoginToStop) {
    // The repositories: "web" remote, "notes" local, each a tiny server that its build step fills.
    TemporaryDirectory served("wendar-served-");
    const int remoteAppPort = freeLoopbackPort();
    const int localAppPort = freeLoopbackPort();
    makeBackendPackage(served.file("remote/v0/web.tar"), "<title>Remote Web Page</title>hello from the remote repository");
    makeBackendDatabase(served.file("remote/v0/webapps.db"),
                        backendRow("web", "Remote Web", "web.tar", remoteAppPort, "'2024-05-01'"));
    LoopbackHttpServer httpServer(served.path());
    const std::string remoteRepository = httpServer.origin() + "/remote";
    ASSERT_TRUE(servesFile(httpServer, "/remote/v0/webapps.db"));
    ScopedLocalRepository local;
    makeBackendPackage(local.base() + "/notes.tar", "hello from the local repository");
    makeBackendDatabase(local.base() + "/webapps.db",
                        backendRow("notes", "Local Notes", "notes.tar", localAppPort, "1700000000"));
    const std::string notes = "notes.L" + BackendCatalogue::localBackendUUID().substr(0, 8);
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.setLocalBackendsEnabled(true);
    settings.saveRepositoryStrings({remoteRepository, local.path()});

    // After login: the offer to run the agent, and no backend sections yet.
    auto tab = openServerWindow(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
    auto session = tab->session;
    BrowserContentView& content = *BrowserContentView::of(tab->contentView());
    ASSERT_EQ(content.visiblePage(), "start");
    StartPageView& page = *content.startPage();
    ASSERT_TRUE(waitFor([&] { return page.agentMainButton() != nullptr; }, 60s));
    EXPECT_EQ(session->kestroAgentState(), AgentState::notInstalled());
    EXPECT_EQ(std::string(page.agentMainButton()->get_label()), "Run");
    EXPECT_EQ(page.agentErrorButton(), nullptr);
    EXPECT_TRUE(waitFor([&] { return !page.backendTileViews().empty(); }, 60s)) << "the repositories load at login";
    for (BackendTileView* tile : page.backendTileViews()) {
        // Backends are inert while the agent is not connected; "New backend" stays active.
        EXPECT_EQ(tile->isDisabled(), tile->kind().has_value());
        EXPECT_EQ(tile->showMenu(), !tile->kind().has_value());
        tile->menuPopover().popdown();
    }
    snapshot(tab, "startpage-road-agent-not-running");

    // A server where the agent's folder cannot be made: "Run" fails, the box tells
    // why in one cut line, and the full error is one click away.
    world->sshd().runAsUser("rm -rf .kestroagent && touch .kestroagent");
    click(*page.agentMainButton());
    ASSERT_TRUE(waitFor([&] { return session->kestroAgentState().stateCase() == AgentState::Case::error; }, 60s));
    ASSERT_TRUE(waitFor([&] { return page.agentErrorButton() != nullptr; }));
    const std::string fullError = session->kestroAgentState().message();
    EXPECT_TRUE(contains(fullError, ".kestroagent")) << fullError;
    EXPECT_EQ(std::string(page.agentMainButton()->get_label()), "Retry");
    snapshot(tab, "startpage-road-agent-failed");
    click(*page.agentErrorButton());
    GtkWidget* errorDialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (errorDialog = findMessageDialog("Kestroagent Build Failed")) != nullptr; }));
    saveSnapshot(*Glib::wrap(GTK_WINDOW(errorDialog)), "startpage-road-agent-full-error");
    respond(errorDialog, "ok");
    EXPECT_EQ(session->kestroAgentState().stateCase(), AgentState::Case::error) << "closing it changes nothing";

    // "Retry" on a sound server: the box shows the build, then leaves; the tiles wake up.
    world->sshd().runAsUser("rm -f .kestroagent");
    click(*page.agentMainButton());
    ASSERT_TRUE(waitFor([&] { return page.agentMainButton() && !page.agentMainButton()->get_sensitive(); }));
    EXPECT_EQ(std::string(page.agentMainButton()->get_label()), "Building\u2026");
    EXPECT_EQ(page.agentErrorButton(), nullptr);
    snapshot(tab, "startpage-road-agent-building");
    ASSERT_TRUE(waitFor([&] { return session->kestroAgentState().stateCase() != AgentState::Case::installing; }, 60s));
    ASSERT_EQ(session->kestroAgentState(), AgentState::connected()) << session->kestroAgentState().message();
    ASSERT_TRUE(waitFor([&] { return page.agentBox() == nullptr; }));

    // One section per repository, with its header and refresh button.
    ASSERT_TRUE(backendTileReads(page, "web", "Not installed", 60s));
    ASSERT_TRUE(backendTileReads(page, notes, "Not installed", 60s));
    std::vector<std::string> titles;
    for (const auto& section : page.backendSections) {
        titles.push_back(section.title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Your backends (Beta)", remoteRepository}));
    EXPECT_EQ(page.refreshButtons().size(), 2u);
    EXPECT_FALSE(backendTile(page, "web")->isDisabled());
    EXPECT_EQ(menuTitles(page.backendTileMenu(backendTile(page, "web")->kind())),
              (std::vector<std::string>{"Install", "Refresh Status", "View Logs", "Reinstall", "Remove backend"}));

    // Install from the tile's menu: the tile follows through installing to stopped.
    chooseMenuItem(*backendTile(page, "web"), "Install", "startpage-road-backend-menu");
    EXPECT_TRUE(backendTileReads(page, "web", "Installing", 30s));
    ASSERT_TRUE(backendTileReads(page, "web", "Disabled"));
    EXPECT_EQ(session->backendStatusByIdentifier().at("web").state, State::stopped());
    snapshot(tab, "startpage-road-backends-installed");

    // Start from the menu: its app appears in the Apps grid, served through a forward.
    chooseMenuItem(*backendTile(page, "web"), "Start");
    ASSERT_TRUE(backendTileReads(page, "web", "Enabled", 60s));
    ASSERT_TRUE(waitFor([&] { return portTile(page, remoteAppPort) != nullptr; }, 60s));
    EXPECT_EQ(std::string(portTile(page, remoteAppPort)->titleLabel().get_text()),
              "App on port " + std::to_string(remoteAppPort));
    // A click on the local backend's tile installs and starts it in one go.
    click(*backendTile(page, notes));
    ASSERT_TRUE(backendTileReads(page, notes, "Enabled"));
    ASSERT_TRUE(waitFor([&] { return portTile(page, localAppPort) != nullptr; }, 60s));
    snapshot(tab, "startpage-road-backends-running");

    // A click on a running backend's tile flashes its app's tile and asks nothing of the session.
    click(*backendTile(page, "web"));
    EXPECT_TRUE(portTile(page, remoteAppPort)->isFlashing());
    EXPECT_EQ(session->backendStatusByIdentifier().at("web").state.stateCase(), State::Case::running);

    // A click on the app's tile opens it in this tab through the forward.
    click(*portTile(page, remoteAppPort));
    ASSERT_TRUE(shows(content, "Remote Web Page"));
    const auto forwarded = session->portMappings().find(BrowserSession::RemoteEndpoint{"localhost", remoteAppPort});
    ASSERT_NE(forwarded, session->portMappings().end());
    EXPECT_TRUE(contains(webkit_web_view_get_uri(content.webView()), ":" + std::to_string(forwarded->second) + "/"));
    EXPECT_EQ(content.currentPageTitle(), "Remote Web Page");
    saveWebViewSnapshot(content.webView(), "startpage-road-app-page");
    click(tab->tabPageView().toolbar().backButton);
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }));

    // The logs page: the agent first, then the backends; a selection by the user
    // subscribes to that backend's log alone, which streams as the app serves.
    // What the agent is asked shows in the session's log lines.
    CapturedStandardOutput output;
    auto sentTimes = [&](const std::string& command) {
        const std::string text = output.text();
        const std::string sent = "BrowserSession " + session->serverID() + ": sent kestroagent command " + command + "\n";
        size_t count = 0;
        for (size_t at = text.find(sent); at != std::string::npos; at = text.find(sent, at + sent.size())) {
            ++count;
        }
        return count;
    };
    // The link as the keyboard reaches it: the focus goes on to the logs page's list.
    ASSERT_TRUE(page.logsLinkButton()->grab_focus());
    click(*page.logsLinkButton());
    ASSERT_EQ(content.visiblePage(), "logs");
    BackendLogsView& logs = *content.logsPage();
    EXPECT_TRUE(focusIsOnSelectedRow(*tab, logs)) << focusDescription(*tab);
    auto rowOf = [&](const std::string& identifier) -> Gtk::ListBoxRow* {
        const auto& statuses = logs.backendStatuses();
        for (std::size_t i = 0; i < statuses.size(); i++) {
            if (statuses[i].identifier == identifier) {
                return logs.list().get_row_at_index(static_cast<int>(i));
            }
        }
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return rowOf("web") && rowOf(notes); }));
    EXPECT_EQ(logs.backendStatuses().front().identifier, "kestroagent");
    logs.list().select_row(*rowOf("web"));
    EXPECT_EQ(logs.selectedIdentifier(), std::optional<std::string>("web"));
    EXPECT_TRUE(waitFor([&] { return sentTimes("LOG_SUBSCRIBE web") == 1; })) << output.text();
    auto logText = [&] { return std::string(logs.logTextView().get_buffer()->get_text()); };
    ASSERT_TRUE(waitFor([&] { return contains(logText(), "serving"); }, 30s)) << logText();
    fetchText(forwarded->second, "/streamed-request");
    ASSERT_TRUE(waitFor([&] { return contains(logText(), "/streamed-request"); }, 30s)) << logText();
    snapshot(tab, "startpage-road-logs");
    logs.list().select_row(*rowOf(notes));
    EXPECT_TRUE(waitFor([&] { return sentTimes("LOG_UNSUBSCRIBE web") == 1 && sentTimes("LOG_SUBSCRIBE " + notes) == 1; }))
        << output.text();
    ASSERT_TRUE(waitFor([&] { return contains(logText(), "serving") && !contains(logText(), "/streamed-request"); },
                        30s))
        << logText();
    // Back to the start page ends the subscription; "View Logs" of a tile selects that backend.
    click(tab->tabPageView().toolbar().backButton);
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }));
    EXPECT_TRUE(waitFor([&] { return sentTimes("LOG_UNSUBSCRIBE " + notes) == 1; })) << output.text();
    // The session pushes to the page while a running backend's tile menu is
    // open: the menu and its tile stay under the pointer, and View Logs is
    // chosen from that same menu; the page takes the push once the menu closed.
    BackendTileView* openTile = backendTile(page, "web");
    bool openTileGone = false;
    auto markGone = [](gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; };
    g_object_weak_ref(G_OBJECT(openTile->gobj()), markGone, &openTileGone);
    ASSERT_TRUE(openTile->showMenu());
    ASSERT_TRUE(waitFor([&] { return openTileGone || openTile->menuPopover().get_mapped(); }));
    session->updateAllStartPages();
    idleFor(200ms); // a push coalesced into the next turn lands too
    ASSERT_FALSE(openTileGone) << "the push destroyed the tile whose menu was open";
    EXPECT_TRUE(openTile->menuPopover().get_mapped());
    chooseMenuItem(*openTile, "View Logs", "startpage-menu-open-through-a-push");
    EXPECT_TRUE(waitFor([&] { return openTileGone; })) << "the page did not take the push after the menu closed";
    ASSERT_EQ(content.visiblePage(), "logs");
    EXPECT_EQ(logs.selectedIdentifier(), std::optional<std::string>("web"));
    EXPECT_TRUE(waitFor([&] { return sentTimes("LOG_SUBSCRIBE web") == 2; })) << output.text();
    click(tab->tabPageView().toolbar().backButton);
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }));
    EXPECT_TRUE(waitFor([&] { return sentTimes("LOG_UNSUBSCRIBE web") == 2; })) << output.text();
    // Nothing else was asked meanwhile.
    EXPECT_EQ(sentTimes("LOG_SUBSCRIBE " + notes), 1u);

    // A newer copy in the repository: its refresh button marks the tile.
    makeBackendDatabase(served.file("remote/v0/webapps.db"),
                        backendRow("web", "Remote Web", "web.tar", remoteAppPort, "'2025-01-01'"));
    Gtk::Button* refresh = nullptr;
    for (Gtk::Button* button : page.refreshButtons()) {
        if (std::string(button->get_name()) == remoteRepository) {
            refresh = button;
        }
    }
    ASSERT_NE(refresh, nullptr);
    click(*refresh);
    ASSERT_TRUE(backendTileReads(page, "web", "Enabled \u2022 Update available", 60s));
    EXPECT_TRUE(backendTile(page, "web")->has_css_class("update-available"));
    EXPECT_EQ(menuTitles(page.backendTileMenu(backendTile(page, "web")->kind())).front(), "Stop");
    snapshot(tab, "startpage-road-backend-update");

    // Stop from the app tile's menu and from the backend tile's menu: the app tiles leave.
    chooseMenuItem(*portTile(page, localAppPort), "Stop backend", "startpage-road-app-menu");
    ASSERT_TRUE(backendTileReads(page, notes, "Disabled", 60s));
    ASSERT_TRUE(waitFor([&] { return portTile(page, localAppPort) == nullptr; }, 30s));
    chooseMenuItem(*backendTile(page, "web"), "Stop");
    ASSERT_TRUE(backendTileReads(page, "web", "Disabled \u2022 Update available", 60s));
    ASSERT_TRUE(waitFor([&] { return portTile(page, remoteAppPort) == nullptr; }, 30s));
    EXPECT_FALSE(session->portMappings().contains(BrowserSession::RemoteEndpoint{"localhost", remoteAppPort}));
    snapshot(tab, "startpage-road-backends-stopped");

    // Remove both; the tiles return to "Not installed".
    chooseMenuItem(*backendTile(page, "web"), "Remove backend");
    chooseMenuItem(*backendTile(page, notes), "Remove backend");
    EXPECT_TRUE(backendTileReads(page, "web", "Not installed", 60s));
    EXPECT_TRUE(backendTileReads(page, notes, "Not installed", 60s));
    closeAndEnd(tab);
}

TEST_F(StartPageEndToEndTest, AForwardedPortIsRenamedKeepsItsNameAcrossARestartAndIsForgotten) {
    // A page on the server that the tab can forward to, with its title.
    const ServerSideHttpServer pageServer(
        world->sshd(), {{"index.html", "<html><head><title>Plain page</title></head><body><h1>Plain page</h1></body></html>"}});
    const int pagePort = pageServer.port();
    const SavedServer server = world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName());
    const BrowserSession::RemoteEndpoint endpoint{"localhost", pagePort};

    // A port typed into the address bar becomes a tile of the Apps grid with the page's title.
    auto tab = openServerWindow(server);
    BrowserContentView& content = *BrowserContentView::of(tab->contentView());
    StartPageView& page = *content.startPage();
    type(tab, std::to_string(pagePort));
    ASSERT_TRUE(shows(content, "Plain page"));
    click(tab->tabPageView().toolbar().backButton);
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }));
    ASSERT_TRUE(waitFor([&] {
        PortTileView* tile = portTile(page, pagePort);
        return tile && std::string(tile->titleLabel().get_text()) == "Plain page";
    }));
    // The agent's connection rebuilds the page (and its tiles): a menu opens after it.
    ASSERT_TRUE(waitFor([&] { return page.kestroAgentState == AgentState::connected(); }));

    // Rename through the tile's menu and the alert.
    chooseMenuItem(*portTile(page, pagePort), "Rename", "startpage-road-port-menu");
    ASSERT_TRUE(waitFor([&] { return page.renameDialog() != nullptr; }));
    EXPECT_EQ(std::string(page.renameEntry()->get_text()), "Plain page");
    page.renameEntry()->set_text("  My plain page ");
    saveSnapshot(*Glib::wrap(GTK_WINDOW(page.renameDialog())), "startpage-road-rename");
    respond(page.renameDialog(), "save");
    ASSERT_TRUE(waitFor([&] {
        PortTileView* tile = portTile(page, pagePort);
        return tile && std::string(tile->titleLabel().get_text()) == "My plain page";
    }));
    // Cancel changes nothing.
    chooseMenuItem(*portTile(page, pagePort), "Rename");
    ASSERT_TRUE(waitFor([&] { return page.renameDialog() != nullptr; }));
    page.renameEntry()->set_text("Not this");
    respond(page.renameDialog(), "cancel");
    idleFor(200ms); // the name stays
    EXPECT_EQ(std::string(portTile(page, pagePort)->titleLabel().get_text()), "My plain page");
    snapshot(tab, "startpage-road-renamed-port");
    const std::string historyKey = "PortForwardHistory_" + tab->session->serverID();
    closeAndEnd(tab);

    // What a restarted application reads: the defaults file holds the user's name...
    ASSERT_TRUE(UserDefaults::standard().synchronize());
    UserDefaults reread(UserDefaults::FileLocation{UserDefaults::standard().filePath()});
    const auto stored = reread.data(historyKey);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(contains(std::string(stored->begin(), stored->end()), "My plain page"));

    // ...and a new session of the server shows it, over the page's own title.
    tab = openServerWindow(server);
    BrowserContentView& again = *BrowserContentView::of(tab->contentView());
    StartPageView& pageAgain = *again.startPage();
    type(tab, std::to_string(pagePort));
    ASSERT_TRUE(shows(again, "Plain page"));
    click(tab->tabPageView().toolbar().backButton);
    ASSERT_TRUE(waitFor([&] { return again.visiblePage() == "start"; }));
    ASSERT_TRUE(waitFor([&] { return portTile(pageAgain, pagePort) != nullptr; }));
    EXPECT_EQ(std::string(portTile(pageAgain, pagePort)->titleLabel().get_text()), "My plain page");
    ASSERT_TRUE(waitFor([&] { return pageAgain.kestroAgentState == AgentState::connected(); }));

    // Forget: the tile, the forward and the history entry go.
    chooseMenuItem(*portTile(pageAgain, pagePort), "Forget");
    ASSERT_TRUE(waitFor([&] { return portTile(pageAgain, pagePort) == nullptr; }, 30s));
    EXPECT_FALSE(tab->session->portMappings().contains(endpoint));
    for (const auto& entry : tab->session->portForwardHistory()) {
        EXPECT_FALSE(entry.endpoint == endpoint);
    }
    closeAndEnd(tab);
}

// The local-backends switch of the "Settings" window, opened and turned by its
// keys: the open start page gains "Your backends (Beta)" with its New backend
// tile at once, and loses them when the switch goes off again, though the
// repository list that the session reads stays as it is (it names no folder,
// as after any save made while the switch was off).
TEST_F(StartPageEndToEndTest, TheLocalBackendsSwitchShowsAndHidesYourBackendsAtOnce) {
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.setLocalBackendsEnabled(false);
    settings.saveRepositoryStrings({});
    auto tab = openServerWindow(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
    BrowserContentView& content = *BrowserContentView::of(tab->contentView());
    StartPageView& page = *content.startPage();
    // The local section: its refresh button (named after its title) and its New backend tile.
    auto showsYourBackends = [&] {
        const auto& refresh = page.refreshButtons();
        const auto& tiles = page.backendTileViews();
        return std::any_of(refresh.begin(), refresh.end(),
                           [](Gtk::Button* b) { return b->get_tooltip_text() == "Refresh Your backends (Beta)"; }) &&
               std::any_of(tiles.begin(), tiles.end(), [](BackendTileView* t) { return !t->kind(); });
    };
    const bool screenReader = std::getenv("GTK_A11Y") == nullptr;
    auto screenReaderHears = [&](bool yourBackends) {
        if (!screenReader) {
            return true;
        }
        auto shows = [&](const std::vector<AccessibleNode>& nodes) {
            return AccessibilityTree::contains(nodes, "button", "New backend, Create a new app") == yourBackends &&
                   AccessibilityTree::contains(nodes, "button", "Refresh Your backends (Beta)") == yourBackends;
        };
        return shows(treeOnceItShows(shows));
    };
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }));
    EXPECT_FALSE(showsYourBackends());

    // Ctrl+, opens "Settings"; the keyboard goes to its switch and Space turns it.
    typeOnKeyboard(*tab->tabGroup(), "ctrl+comma");
    ASSERT_TRUE(waitFor([&] { return app->shell().preferencesWindowController != nullptr; }, 10s));
    Gtk::Window& settingsWindow = app->shell().preferencesWindowController->window();
    Gtk::CheckButton& localSwitch =
        app->shell().preferencesWindowController->repositoriesViewController().localBackendsCheckbox;
    ASSERT_TRUE(waitFor([&] { return settingsWindow.get_mapped(); }, 10s));
    for (int presses = 0; !localSwitch.has_focus(); presses++) {
        ASSERT_LT(presses, 8) << "Tab never reached the switch";
        typeOnKeyboard(settingsWindow, "Tab");
        waitFor([&] { return localSwitch.has_focus(); }, 2s);
    }
    typeOnKeyboard(settingsWindow, "space");
    ASSERT_TRUE(waitFor([&] { return localSwitch.get_active(); }, 10s));
    EXPECT_TRUE(settings.resolvedRepositoryURLs().empty()) << "the list the session reads is the same";
    saveSnapshot(settingsWindow, "startpage-road-settings-switch-on");
    EXPECT_TRUE(waitFor(showsYourBackends, 10s)) << "the start page did not gain Your backends";
    EXPECT_TRUE(screenReaderHears(true));
    snapshot(tab, "startpage-road-local-backends-on");

    typeOnKeyboard(settingsWindow, "space");
    ASSERT_TRUE(waitFor([&] { return !localSwitch.get_active(); }, 10s));
    EXPECT_TRUE(waitFor([&] { return !showsYourBackends(); }, 10s)) << "the start page kept Your backends";
    EXPECT_TRUE(screenReaderHears(false));
    snapshot(tab, "startpage-road-local-backends-off");

    app->shell().preferencesWindowController->close();
    closeAndEnd(tab);
}

// With a backend running, the logs page of one tab follows a backend's log and
// then the agent's own, goes back to the start page and comes again, and a
// second tab's logs page is closed with its tab: every log they followed is let
// go, and the toolkit meets no widget changed under it on the way (criticals
// end this program). StartPageAccessibleEndToEndTest runs this road with a
// screen reader reading each screen over the accessibility bus.
TEST_F(StartPageEndToEndTest, TheLogsPagesLetGoOfTheirLogsWhenTheyLeaveBackOrTheirTab) {
    const int appPort = freeLoopbackPort();
    ScopedLocalRepository local;
    makeBackendPackage(local.base() + "/diary.tar", "hello from the diary");
    makeBackendDatabase(local.base() + "/webapps.db",
                        backendRow("diary", "Diary", "diary.tar", appPort, "1700000000"));
    const std::string diary = "diary.L" + BackendCatalogue::localBackendUUID().substr(0, 8);
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.setLocalBackendsEnabled(true);
    settings.saveRepositoryStrings({local.path()});

    auto tab = openServerWindow(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
    auto session = tab->session;
    BrowserContentView& content = *BrowserContentView::of(tab->contentView());
    StartPageView& page = *content.startPage();
    if (session->kestroAgentState() != AgentState::connected()) {
        ASSERT_TRUE(waitFor(
            [&] {
                return page.agentMainButton() != nullptr ||
                       session->kestroAgentState() == AgentState::connected();
            },
            60s));
        if (page.agentMainButton()) {
            click(*page.agentMainButton());
        }
    }
    ASSERT_TRUE(waitFor([&] { return session->kestroAgentState() == AgentState::connected(); }, 60s))
        << session->kestroAgentState().message();
    ASSERT_TRUE(waitFor([&] { return backendTile(page, diary) != nullptr; }, 60s));
    click(*backendTile(page, diary)); // installs and starts it
    ASSERT_TRUE(backendTileReads(page, diary, "Enabled"));
    ASSERT_TRUE(waitFor([&] { return portTile(page, appPort) != nullptr; }, 60s));

    CapturedStandardOutput output;
    auto sentTimes = [&](const std::string& command) {
        const std::string text = output.text();
        const std::string line =
            "BrowserSession " + session->serverID() + ": sent kestroagent command " + command + "\n";
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) {
            ++count;
        }
        return count;
    };
    auto sent = [&](const std::string& command) { return sentTimes(command) > 0; };
    // A screen reader (when this program runs with one) reads each screen.
    const bool screenReader = std::getenv("GTK_A11Y") == nullptr;
    auto readScreen = [&] {
        return screenReader ? AccessibilityTree::ofThisProcess() : std::vector<AccessibleNode>{};
    };
    auto readsAsScreenReader = [&](const std::string& role, const std::string& name) {
        auto shows = [&](const std::vector<AccessibleNode>& nodes) {
            return AccessibilityTree::contains(nodes, role, name);
        };
        return !screenReader || shows(treeOnceItShows(shows));
    };
    // View Logs of the backend's tile, then the agent's row as a click selects it, then Back.
    chooseMenuItem(*backendTile(page, diary), "View Logs", {}, [&] { readScreen(); });
    ASSERT_EQ(content.visiblePage(), "logs");
    BackendLogsView& logs = *content.logsPage();
    ASSERT_EQ(logs.selectedIdentifier(), std::optional<std::string>(diary));
    EXPECT_TRUE(focusIsOnSelectedRow(*tab, logs)) << focusDescription(*tab);
    ASSERT_TRUE(waitFor([&] { return sent("LOG_SUBSCRIBE " + diary); })) << output.text();
    EXPECT_TRUE(readsAsScreenReader("list item", "kestroagent, Running"));
    ASSERT_EQ(logs.backendStatuses().front().identifier, "kestroagent");
    logs.list().get_row_at_index(0)->grab_focus();
    logs.list().select_row(*logs.list().get_row_at_index(0));
    EXPECT_EQ(logs.selectedIdentifier(), std::optional<std::string>("kestroagent"));
    EXPECT_TRUE(waitFor([&] { return sent("LOG_UNSUBSCRIBE " + diary); })) << output.text();
    EXPECT_TRUE(readsAsScreenReader("list item", "kestroagent, Running"));
    snapshot(tab, "startpage-logs-agent-selected");
    click(tab->tabPageView().toolbar().backButton);
    readScreen();
    ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }));
    readScreen();
    EXPECT_TRUE(readsAsScreenReader("button", "Diary, Enabled")); // once the session's pushes reach the page
    snapshot(tab, "startpage-logs-back-to-start");
    // Forward and Back again, each page read as it comes and as the session pushes to it.
    for (int round = 0; round < 2; round++) {
        click(tab->tabPageView().toolbar().forwardButton);
        readScreen();
        ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "logs"; }));
        logs.list().get_row_at_index(round % 2)->grab_focus();
        logs.list().select_row(*logs.list().get_row_at_index(round % 2));
        readScreen();
        session->updateAllStartPages();
        readScreen();
        idleFor(300ms);
        click(tab->tabPageView().toolbar().backButton);
        readScreen();
        ASSERT_TRUE(waitFor([&] { return content.visiblePage() == "start"; }));
        session->updateAllStartPages();
        readScreen();
    }
    // Back on the start page, the tab follows no log: each subscription was let go.
    for (const std::string& followed : {diary, std::string("kestroagent")}) {
        EXPECT_TRUE(waitFor([&] {
            return sentTimes("LOG_SUBSCRIBE " + followed) == sentTimes("LOG_UNSUBSCRIBE " + followed);
        })) << followed
            << "\n"
            << output.text();
    }

    // A second tab whose logs page follows the backend: closing the tab ends
    // that subscription in the session, though the first tab and the session stay.
    auto second = tab->openNewWindow(false, true, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return second->tabPageView().get_mapped(); }, 30s));
    BrowserContentView& secondContent = *BrowserContentView::of(second->contentView());
    const size_t subscribed = sentTimes("LOG_SUBSCRIBE " + diary);
    const size_t unsubscribed = sentTimes("LOG_UNSUBSCRIBE " + diary);
    chooseMenuItem(*backendTile(*secondContent.startPage(), diary), "View Logs");
    ASSERT_EQ(secondContent.visiblePage(), "logs");
    ASSERT_TRUE(waitFor([&] { return sentTimes("LOG_SUBSCRIBE " + diary) == subscribed + 1; }))
        << output.text();
    snapshot(second, "startpage-logs-second-tab");
    second->close();
    EXPECT_TRUE(waitFor([&] { return sentTimes("LOG_UNSUBSCRIBE " + diary) == unsubscribed + 1; }))
        << output.text();
    EXPECT_EQ(content.visiblePage(), "start");
    closeAndEnd(tab);
}

} // namespace
