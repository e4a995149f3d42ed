// Where the keyboard focus goes as a keyboard user walks the start page, the
// logs page and the tabs, and what a screen reader then announces: the real app
// logged in to a throwaway sshd through the real KestroSSH, the agent built on
// the server, a local backend repository, keys pressed on the X server and the
// focused object read over the accessibility bus. Every road is a row; after
// its key the row waits until the session has pushed to the pages again (the
// pushes are what took the focus away) before it reads the focus. Snapshots of
// each screen go to build/snapshots/.

#include "tests/startpage/AgentRoadFixture.h"
#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/window/GtkTestSupport.h"

#include "app/content/BrowserContentView.h"
#include "app/session/BackendRepositorySettings.h"
#include "app/startpage/BackendLogsView.h"
#include "app/startpage/StartPageView.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserWindowController.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/FreePort.h"

#include <gtest/gtest.h>

#include <regex>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;
using AgentState = BrowserSession::KestroAgentState;

namespace {

// What a screen reader announces as the focus: "role 'name'" of the one object
// whose states say it has the keyboard focus.
std::string announcedFocus() {
    std::vector<AccessibleNode> tree;
    // An object that the page made anew while it was read is read again.
    for (int attempt = 0; tree.empty(); attempt++) {
        try {
            tree = AccessibilityTree::ofThisProcess();
        } catch (const std::runtime_error& error) {
            if (attempt == 5) {
                return error.what();
            }
        }
    }
    const size_t focused = AccessibilityTree::focused(tree);
    return focused == tree.size() ? "(nothing)" : tree[focused].describe();
}

// The objects inside the window around the one that has the keyboard focus,
// nearest first: a screen reader speaks those it had not spoken before as the
// focus moves in (a tab's panel as the focus moves into another tab).
std::vector<std::string> namesAroundFocus() {
    std::vector<AccessibleNode> tree;
    try {
        tree = AccessibilityTree::ofThisProcess();
    } catch (const std::runtime_error&) {
        return {};
    }
    std::vector<std::string> names;
    const size_t focused = AccessibilityTree::focused(tree);
    for (size_t index = focused, depth = index < tree.size() ? tree[index].depth : 0; index-- > 0 && depth > 0;) {
        if (tree[index].depth < int(depth)) {
            depth = tree[index].depth;
            if (tree[index].role != "frame" && tree[index].role != "window") {
                names.push_back(tree[index].describe());
            }
        }
    }
    return names;
}

// The text of the focused item of an open menu, or "".
std::string focusedMenuItem(Gtk::Window& window) {
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window.gobj()));
    if (!focus || !g_object_class_find_property(G_OBJECT_GET_CLASS(focus), "text")) {
        return "";
    }
    char* text = nullptr;
    g_object_get(focus, "text", &text, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

class KeyboardFocusEndToEndTest : public AgentRoadFixture {
protected:
    static void SetUpTestSuite() { startApp("dev.zorvane.WendarKeyboardFocusTest"); }
    static void TearDownTestSuite() { endApp(); }
};

TEST_F(KeyboardFocusEndToEndTest, TheFocusStaysOnTheControlThatActedOrGoesToTheNearestOne) {
    ScopedLocalRepository local;
    const int diaryPort = freeLoopbackPort();
    const std::string diaryRow = backendRow("diary", "Diary", "diary.tar", diaryPort, "1700000000");
    makeBackendPackage(local.base() + "/diary.tar", "<title>Diary</title>hello from the diary");
    makeBackendPackage(local.base() + "/notes.tar", "hello from the notes");
    makeBackendPackage(local.base() + "/journal.tar", "hello from the journal");
    makeBackendDatabase(local.base() + "/webapps.db",
                        diaryRow + backendRow("notes", "Notes", "notes.tar", freeLoopbackPort(), "1700000000"));
    const std::string suffix = ".L" + BackendCatalogue::localBackendUUID().substr(0, 8);
    const std::string diary = "diary" + suffix;
    const std::string notes = "notes" + suffix;
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.setLocalBackendsEnabled(true);
    settings.saveRepositoryStrings({local.path()});
    // The agent's folder cannot be made: "Run" fails first.
    world->sshd().runAsUser("rm -rf .kestroagent && touch .kestroagent");

    auto tab = app->openServerWindow(world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName()));
    std::shared_ptr<BrowserSession> session = tab->session;
    BrowserTabGroupWindow& window = *tab->tabGroup();
    BrowserContentView& content = *BrowserContentView::of(tab->contentView());
    StartPageView& page = *content.startPage();
    BackendLogsView* logs = nullptr;
    ASSERT_TRUE(waitFor([&] { return page.agentMainButton() != nullptr; }, 60s));
    ASSERT_TRUE(waitFor([&] { return page.backendTileViews().size() == 3u; }, 60s)) << "the repository loads";

    auto backendTile = [&](const std::string& identifier) -> Gtk::Widget* {
        for (BackendTileView* tile : page.backendTileViews()) {
            if (tile->kind() && tile->kind()->identifier == identifier) {
                return tile;
            }
        }
        return nullptr;
    };
    auto diaryAppTile = [&]() -> Gtk::Widget* {
        for (PortTileView* tile : page.portTileViews()) {
            if (StartPageModel::rowEndpoint(tile->row()).port == diaryPort) {
                return tile;
            }
        }
        return nullptr;
    };
    auto localRefresh = [&]() -> Gtk::Widget* {
        return page.refreshButtons().empty() ? nullptr : page.refreshButtons().front();
    };
    auto selectedRow = [&]() -> Gtk::Widget* { return logs ? logs->list().get_selected_row() : nullptr; };
    // The log of the backend has arrived from the agent (it is no longer loading).
    auto logArrived = [&](const std::string& identifier) {
        for (const BackendLogsSnapshot& log : session->snapshot()->backendLogs) {
            if (log.identifier == identifier) {
                return !log.isLoading;
            }
        }
        return false;
    };
    auto shownOnLogsPage = [&](const std::string& identifier) {
        return content.visiblePage() == "logs" && logs &&
               logs->selectedIdentifier() == std::optional<std::string>(identifier) && logArrived(identifier);
    };
    std::weak_ptr<BrowserWindowController> secondTab;
    auto tabOf = [&](AdwTabPage* shown) -> std::shared_ptr<BrowserWindowController> {
        for (const auto& controller : app->shell().browserWindowControllers) {
            if (controller->tabPage() == shown) {
                return controller;
            }
        }
        return nullptr;
    };
    auto editsAddress = [](const std::shared_ptr<BrowserWindowController>& controller) {
        return controller && controller->tabPageView().addressBar().isEditing() &&
               !controller->tabPageView().addressBar().isTransitioningToEdit();
    };
    auto addressField = [](const std::shared_ptr<BrowserWindowController>& controller) -> Gtk::Widget* {
        return controller ? &controller->tabPageView().addressBar().editField() : nullptr;
    };

    struct Road {
        std::string name;
        std::function<void()> before; // what the user did first (not by the keys under test)
        std::vector<std::string> keys;
        std::function<bool()> reached;      // the session has answered the keys
        std::string announced;              // what a screen reader hears, a pattern of "role 'name'"
        std::function<Gtk::Widget*()> control; // the widget that should have the focus
        // What the keys reached passes on by itself (the agent being built): the
        // focus is read once at once, and what is heard only while it lasts.
        bool passing = false;
        // The tab whose title a screen reader hears as the focus moves into it.
        std::function<AdwTabPage*()> heardTab = {};
    };
    const std::vector<Road> roads{
        // From the section below the box back to "Run", as the keyboard goes.
        {"run", [&] { ASSERT_TRUE(localRefresh()->grab_focus()); }, {"shift+Tab", "Return"},
         [&] {
             return session->kestroAgentState().stateCase() == AgentState::Case::error && page.agentMainButton() &&
                    page.agentMainButton()->get_label() == "Retry";
         },
         "button 'Retry'", [&] { return page.agentMainButton(); }},
        {"retry", [&] { world->sshd().runAsUser("rm -f .kestroagent"); }, {"Return"},
         [&] { return session->kestroAgentState().stateCase() == AgentState::Case::installing; },
         "group 'Enable backend management\\? Building\u2026'", [&] { return page.agentBox(); }, true},
        {"agent-connected", {}, {},
         [&] {
             return session->kestroAgentState() == AgentState::connected() && !page.agentBox() &&
                    backendTile(diary) && backendTile(diary)->is_sensitive();
         },
         "button 'Diary, Not installed'", [&] { return backendTile(diary); }},
        {"start-backend", {}, {"Return"},
         [&] {
             const auto status = session->backendStatusByIdentifier().find(diary);
             return status != session->backendStatusByIdentifier().end() &&
                    status->second.state.stateCase() == BrowserSession::AppBackendStatus::State::Case::running &&
                    diaryAppTile() && session->portMappings().contains({"localhost", diaryPort});
         },
         "button 'Diary, Enabled'", [&] { return backendTile(diary); }},
        {"view-logs", {}, {"Menu", "View Logs", "Return"},
         [&] {
             logs = content.logsPage();
             return shownOnLogsPage(diary);
         },
         R"(list item 'Diary, Running \(pid [0-9]+\)')", selectedRow},
        {"up-to-agent", {}, {"Up"}, [&] { return shownOnLogsPage("kestroagent"); }, "list item 'kestroagent, Running'",
         selectedRow},
        {"down-to-diary", {}, {"Down"}, [&] { return shownOnLogsPage(diary); },
         R"(list item 'Diary, Running \(pid [0-9]+\)')", selectedRow},
        {"down-to-notes", {}, {"Down"}, [&] { return shownOnLogsPage(notes); }, "list item 'Notes, Not installed'",
         selectedRow},
        {"up-to-diary", {}, {"Up"}, [&] { return shownOnLogsPage(diary); },
         R"(list item 'Diary, Running \(pid [0-9]+\)')", selectedRow},
        {"up-to-agent-again", {}, {"Up"}, [&] { return shownOnLogsPage("kestroagent"); },
         "list item 'kestroagent, Running'", selectedRow},
        {"back-from-logs", {}, {"alt+Left"}, [&] { return content.visiblePage() == "start"; },
         "button 'Diary, Enabled'", [&] { return backendTile(diary); }},
        {"refresh",
         [&] {
             // A backend added to the repository meanwhile: the refresh shows it.
             makeBackendDatabase(local.base() + "/webapps.db",
                                 diaryRow + backendRow("notes", "Notes", "notes.tar", freeLoopbackPort(), "1700000000") +
                                     backendRow("journal", "Journal", "journal.tar", freeLoopbackPort(), "1700000000"));
         },
         {"shift+Tab", "Return"}, [&] { return backendTile("journal" + suffix) != nullptr; },
         "button 'Refresh Your backends \\(Beta\\)'", localRefresh},
        {"open-app", [&] { ASSERT_TRUE(diaryAppTile()->grab_focus()); }, {"Return"},
         [&] { return content.visiblePage() == "web" && content.currentPageTitle() == "Diary"; }, "", {}},
        {"back-from-app", {}, {"alt+Left"}, [&] { return content.visiblePage() == "start"; },
         "button 'App on port " + std::to_string(diaryPort) + ", Port " + std::to_string(diaryPort) + "'",
         diaryAppTile},
        {"new-tab", {}, {"ctrl+t"},
         [&] {
             secondTab = tabOf(adw_tab_view_get_selected_page(window.tabView()));
             return window.pageCount() == 2 && secondTab.lock() != tab && editsAddress(secondTab.lock());
         },
         "text box 'Address'", [&] { return addressField(secondTab.lock()); }},
        // Back to the first tab and on to the second, by the keys of the tab
        // bar: the keyboard goes to where it was in each.
        {"previous-tab", {}, {"ctrl+Page_Up"},
         [&] { return adw_tab_view_get_selected_page(window.tabView()) == tab->tabPage(); },
         "button 'App on port " + std::to_string(diaryPort) + ", Port " + std::to_string(diaryPort) + "'",
         diaryAppTile, false, [&] { return tab->tabPage(); }},
        {"next-tab", {}, {"ctrl+Tab"},
         [&] {
             auto second = secondTab.lock();
             return second && adw_tab_view_get_selected_page(window.tabView()) == second->tabPage() &&
                    editsAddress(second);
         },
         "text box 'Address'", [&] { return addressField(secondTab.lock()); }, false,
         [&] {
             auto second = secondTab.lock();
             return second ? second->tabPage() : nullptr;
         }},
        {"close-tab", {}, {"ctrl+w"}, [&] { return secondTab.expired() && editsAddress(tab); }, "text box 'Address'",
         [&] { return addressField(tab); }},
    };

    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        if (road.before) {
            road.before();
        }
        for (const std::string& key : road.keys) {
            if (key == "View Logs") { // Down through the open menu to the item
                ASSERT_TRUE(waitFor([&] { return !focusedMenuItem(window).empty(); }, 10s)) << "no menu opened";
                for (int presses = 0; focusedMenuItem(window) != key; presses++) {
                    ASSERT_LT(presses, 8) << "Down never reached " << key;
                    const std::string before = focusedMenuItem(window);
                    typeOnKeyboard(window, "Down");
                    ASSERT_TRUE(waitFor([&] { return focusedMenuItem(window) != before; }, 10s));
                }
                continue;
            }
            typeOnKeyboard(window, key);
        }
        ASSERT_TRUE(waitFor(road.reached, 60s)) << "the keys did not lead where they should";
        if (!road.control) {
            saveSnapshot(window, "focus-" + road.name);
            continue;
        }
        if (!road.passing) {
            // The session pushes to the pages once more (as it does whenever its
            // state changes): the focus stays where it went.
            const auto pushed = session->snapshot();
            session->updateAllStartPages();
            session->updateAllBackendLogViews();
            ASSERT_TRUE(waitFor([&] { return session->snapshot() != pushed; }, 10s));
        }
        ASSERT_NE(road.control(), nullptr);
        // The page may make its controls anew while the focus settles (a push
        // rebuilds the start page): the control is looked up at every look.
        Gtk::Widget* focus = window.get_focus();
        auto onExpected = [&] {
            Gtk::Widget* expected = road.control();
            focus = window.get_focus();
            return expected && focus && (focus == expected || focus->is_ancestor(*expected));
        };
        // What passes by itself is read at once; the rest once the main loop
        // and the accessibility bus have caught up with the keys (a busy machine).
        const auto settle = road.passing ? 0s : 10s;
        EXPECT_TRUE(waitFor(onExpected, settle))
            << "the focus is on " << (focus ? G_OBJECT_TYPE_NAME(focus->gobj()) : "nothing");
        // The toolkit stops drawing the focus ring a few seconds after the last
        // key; the picture shows it as the user's next key does.
        window.set_focus_visible(true);
        saveSnapshot(window, "focus-" + road.name);
        std::string heard = announcedFocus();
        if (!road.passing && !std::regex_match(heard, std::regex(road.announced))) {
            waitFor([&] { return std::regex_match(heard = announcedFocus(), std::regex(road.announced)); }, settle);
        }
        std::printf("focus after %s: %s\n", road.name.c_str(), heard.c_str());
        if (!road.passing || road.reached()) {
            EXPECT_TRUE(std::regex_match(heard, std::regex(road.announced))) << heard;
        }
        if (road.heardTab) {
            AdwTabPage* shown = road.heardTab();
            ASSERT_NE(shown, nullptr);
            const std::string title = adw_tab_page_get_title(shown);
            const auto around = namesAroundFocus();
            std::printf("around it: %s\n", testing::PrintToString(around).c_str());
            EXPECT_TRUE(std::find(around.begin(), around.end(), "tab panel '" + title + "'") != around.end())
                << "no tab panel named '" << title << "' around the focus: " << testing::PrintToString(around);
        }
        if (road.passing) {
            continue;
        }
        // Where the user finds their place again, to walk on (the page may have
        // made its widgets anew meanwhile).
        focus = window.get_focus();
        Gtk::Widget* expected = road.control();
        if (expected && (!focus || (focus != expected && !focus->is_ancestor(*expected)))) {
            expected->grab_focus();
        }
    }
    tab->close();
    session->tearDown(false);
}

} // namespace
