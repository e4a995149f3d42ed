// Every dialog, sheet and alert of the application as a keyboard and
// screen-reader user meets it: opened by real key presses through the X server,
// under a window manager as on a desktop, heard through the focus events that a
// screen reader receives on the accessibility bus. Once a dialog has the
// keyboard, the screen reader must be left inside it: its first focus event
// names a control of the dialog, and no later one goes back to the window
// behind. Escape then closes it and the focus comes back to where the user was.
// A plain GTK window opened the same way shows what the toolkit itself does.

#include "app/servers/AccessibleName.h"
#include "app/servers/SavedServerStore.h"
#include "app/servers/ServerSelectionWindowController.h"
#include "app/shell/AppDelegate.h"
#include "app/startpage/StartPageView.h"
#include "app/window/BrowserTabPageView.h"
#include "app/window/DesktopActions.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/servers/InMemoryPasswords.h"
#include "tests/session/ScriptedKestroSSH.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/AccessibleFocusEvents.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WindowManager.h"
#include "tests/window/GtkTestSupport.h"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;
using C = KestroSSHClientMessage;
using M = KestroSSHServerMessage;

namespace {

// The program's world, made once: the screen reader's bus before the toolkit
// starts, the display with its window manager, a throwaway home, and the
// application with its menu bar.
struct Desktop {
    Desktop() {
        static PrivateAccessibilityBus accessibilityBus; // before the toolkit starts
        initGtk();
        windowManager = std::make_unique<WindowManager>();
        std::filesystem::create_directories(folder.path() + "/home");
        useTemporaryDefaults();
        shell = std::make_unique<AppDelegate>("dev.zorvane.WendarDialogFocusTest" + std::to_string(getpid()));
        shell->application()->register_application();
        shell->application()->activate();
        waitFor([&] { return !shell->application()->get_windows().empty(); });
        // Its name tells when the focus events have all arrived (a window is published once shown).
        probeWindow = new Gtk::Window();
        probeWindow->set_title("Focus Probe");
        probeWindow->set_default_size(40, 20);
        probeWindow->present();
        waitFor([&] { return probeWindow->get_mapped(); });
    }
    TemporaryDirectory folder{"wendar-dialogs-"};
    ScopedEnvironmentVariable home{"HOME", folder.path() + "/home"};
    ScopedEnvironmentVariable config{"XDG_CONFIG_HOME", folder.path() + "/config"};
    std::unique_ptr<WindowManager> windowManager;
    std::unique_ptr<AppDelegate> shell;
    Gtk::Window* probeWindow = nullptr; // made once the toolkit has started
};

Desktop& desktop() {
    static Desktop* shared = new Desktop(); // GTK ends the process when its display goes: never torn down
    return *shared;
}

// The shown window that a screen reader names so: a message dialog by its
// heading, any other by its title.
Gtk::Window* shownWindowNamed(const std::string& name) {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
        if (!window->get_mapped()) {
            continue;
        }
        GtkWindow* native = window->gobj();
        const char* shownName = ADW_IS_MESSAGE_DIALOG(native)
                                    ? adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(native))
                                    : gtk_window_get_title(native);
        if (shownName && name == shownName) {
            return window;
        }
    }
    return nullptr;
}

// A tab's content that stands for a page loaded from the server.
class PageContent : public BrowserTabContent {
public:
    PageContent() { label.set_expand(true); }
    Gtk::Widget& widget() override { return label; }
    void load(const URL& url) override {
        shown = url;
        if (onURLChanged) {
            onURLChanged(url);
        }
        if (onHistoryChanged) {
            onHistoryChanged();
        }
    }
    void reload() override {}
    void goBack() override {}
    void goForward() override {}
    bool canGoBack() const override { return false; }
    bool canGoForward() const override { return false; }
    std::optional<URL> currentURL() const override { return shown; }
    std::optional<std::string> title() const override { return std::nullopt; }
    void showBackendLogsPage(const std::string&) override {}
    Gtk::Label label{"Notes"};
    std::optional<URL> shown;
};

class OneTabHost : public BrowserTabPageHost {
public:
    std::shared_ptr<BrowserSession> tabSession() override { return session; }
    void openNewTab() override {}
    void setTabTitle(const std::string&) override {}
    std::vector<std::string> tabTitles() override { return {"Notes"}; }
    void selectTab(size_t) override {}
    std::shared_ptr<BrowserSession> session;
};

// A shell that has no live session: every connection is a new one.
class NoLiveSessions : public ServerSelectionShell {
public:
    std::shared_ptr<BrowserSession> liveSession(const std::string&) override { return nullptr; }
    void openBrowserWindow(std::shared_ptr<BrowserSession>) override {}
};

// A control as the screen reader names it, in a window as it names it.
struct Spoken {
    std::string role; // empty: any control of the window
    std::string name;
    std::string windowRole;
    std::string windowName;
    bool matches(const FocusEvent& event) const {
        return event.isIn(windowRole, windowName) && (role.empty() || (event.role == role && event.name == name));
    }
    std::string describe() const {
        return (role.empty() ? std::string("a control") : role + " '" + name + "'") + " in " + windowRole + " '" +
               windowName + "'";
    }
};

class DialogFocusTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop();
        recorder = std::make_unique<FocusEventRecorder>();
        DesktopActions::setShared(nullptr); // the real desktop, which has no program for a web page
    }
    void TearDown() override {
        recorder.reset();
        for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
            if (ADW_IS_MESSAGE_DIALOG(window->gobj()) || ADW_IS_ABOUT_WINDOW(window->gobj())) {
                gtk_window_destroy(window->gobj());
            }
        }
    }

    // Every focus event that GTK has sent so far has reached the recorder.
    void settle() {
        ASSERT_TRUE(recorder->settle([](const std::string& marker) { setAccessibleName(*desktop().probeWindow, marker); }))
            << "the toolkit's events stopped reaching the recorder";
    }

    // Focuses the window, then the control in it, as the user had it before the keys.
    void focusOpener(Gtk::Window& window, Gtk::Widget& control) {
        window.present();
        ASSERT_TRUE(waitFor([&] { return window.get_mapped(); }));
        typeOnKeyboard(window, "shift"); // the window has the keyboard, as after a click into it
        ASSERT_TRUE(waitFor([&] { return window.is_active(); })) << "the opener's window never got the keyboard";
        ASSERT_TRUE(control.grab_focus());
        ASSERT_TRUE(waitFor([&] { return control.has_focus(); }));
    }

    std::unique_ptr<FocusEventRecorder> recorder;
};

} // namespace

TEST_F(DialogFocusTest, EachDialogOpenedByKeysHasTheScreenReaderInsideIt) {
    Desktop& world = desktop();

    // The "Select Server" window with a server for each road: one to edit and
    // delete, one whose remembered password the keyring lost, one whose
    // connection fails at once (no services on this bus).
    TemporaryDirectory defaultsFolder;
    UserDefaults defaults(UserDefaults::FileLocation{defaultsFolder.file("defaults.json")});
    SavedServer lostPassword = makeSavedServer("vault.example.test", "dev", Method::password);
    lostPassword.displayName = "Vault";
    lostPassword.authentication.remembersPassword = true;
    SavedServer unreachable = makeSavedServer("unreachable.example.test", "dev", Method::automatic);
    unreachable.displayName = "Unreachable";
    SavedServer devbox = makeSavedServer("devbox.example.test", "dev", Method::automatic);
    devbox.displayName = "Devbox";
    SavedServerStore(defaults).saveServers({devbox, lostPassword, unreachable});
    auto passwords = std::make_shared<InMemoryPasswords>();
    NoLiveSessions sessions;
    auto selection = ServerSelectionWindowController::create(
        defaults, passwords, [&sessions] { return &sessions; }, SessionServices{});
    selection->presentServerSelection();
    Gtk::Window& selectionWindow = selection->window();
    ServerSelectionView& list = selection->serverSelectionView();
    auto row = [&](const std::string& name) -> Gtk::Widget& {
        for (int index = 0; auto* candidate = list.tableView().get_row_at_index(index); index++) {
            if (list.model().servers()[size_t(index)].displayName == name) {
                list.tableView().select_row(*candidate);
                return *candidate;
            }
        }
        ADD_FAILURE() << "no row " << name;
        return list.tableView();
    };

    // A browser tab showing a page of the server, in a window of the
    // application (with its menu bar).
    withoutServices();
    ScriptedKestroSSH peer;
    OneTabHost host;
    host.session = makeAttachedSession(peer, makeSavedServer("devbox.example.test", "dev"), "pw");
    auto content = std::make_unique<PageContent>();
    BrowserTabPageView page(host, std::move(content));
    Gtk::ApplicationWindow browser;
    browser.set_title("Notes");
    browser.set_default_size(900, 500);
    browser.set_child(page);
    world.shell->application()->add_window(browser);
    browser.present();
    ASSERT_TRUE(waitFor([&] { return page.get_mapped(); }));
    page.addressBar().beginEditing();
    page.addressBar().editField().set_text("http://localhost:8080/notes");
    g_signal_emit_by_name(page.addressBar().editField().gobj(), "activate");
    {
        auto request = peer.expect<C::SetupPortForward>();
        peer.send(M::SetupPortForwardSuccess{request.requestId, 43002});
    }
    ASSERT_TRUE(waitFor([&] { return page.toolbar().shareButton.get_sensitive(); }));

    // A start page with the tile of a forwarded port that has a history entry.
    StartPageView startPage;
    BrowserSession::PortForwardHistoryEntry grafana;
    grafana.endpoint = {"localhost", 3000};
    grafana.title = "Grafana";
    startPage.kestroAgentState = BrowserSession::KestroAgentState::connected();
    startPage.forwardedPorts = {{41000, {"localhost", 3000}}};
    startPage.historyEntries = {grafana};
    startPage.rebuildPortRows();
    startPage.rebuildContent();
    Gtk::Window startWindow;
    startWindow.set_title("Start Page");
    startWindow.set_default_size(800, 600);
    startWindow.set_child(startPage);

    // A plain window that opens a plain modal window over it.
    Gtk::Window plainOpener;
    plainOpener.set_title("Plain Opener");
    plainOpener.set_default_size(300, 200);
    Gtk::Button openPlain("Open Plain Window");
    plainOpener.set_child(openPlain);
    std::unique_ptr<Gtk::Window> plainWindow;
    Gtk::Button closePlain("Close Plain Window");
    openPlain.signal_clicked().connect([&] {
        plainWindow = std::make_unique<Gtk::Window>();
        plainWindow->set_title("Plain Window");
        plainWindow->set_transient_for(plainOpener);
        plainWindow->set_modal(true);
        plainWindow->set_child(closePlain);
        plainWindow->present();
    });

    struct Row {
        std::string dialog;
        std::function<Gtk::Window&()> focusOpener; // the window and control that the user is in
        std::vector<std::string> keys;             // one after the other; each but the last moves the focus
        Spoken first;                              // the first focus event once the dialog is there
        std::string snapshot;
        std::optional<Spoken> afterEscape; // where Escape leaves the focus; none: the dialog has no Escape
        // The dialog shows the keyboard user where its focus is (GTK's own
        // windows are left to GTK).
        bool showsFocusRing = true;
    };
    const std::vector<Row> rows = {
        {"a plain GTK window",
         [&]() -> Gtk::Window& {
             focusOpener(plainOpener, openPlain);
             return plainOpener;
         },
         {"Return"},
         {"button", "Close Plain Window", "window", "Plain Window"},
         "dialog-focus-plain",
         std::nullopt,
         false},
        {"the Add Server sheet",
         [&]() -> Gtk::Window& {
             focusOpener(selectionWindow, list.addButton());
             return selectionWindow;
         },
         {"Return"},
         {"text box", "SSH Host", "dialog", "Add Server"},
         "dialog-focus-add-server",
         Spoken{"button", "Add Server", "window", "Select Server"}},
        {"the Edit Server sheet",
         [&]() -> Gtk::Window& {
             row("Devbox");
             focusOpener(selectionWindow, list.editButton());
             return selectionWindow;
         },
         {"Return"},
         {"text box", "SSH Host", "dialog", "Edit Server"},
         "dialog-focus-edit-server",
         Spoken{"button", "Edit Selected Server", "window", "Select Server"}},
        {"the delete confirmation",
         [&]() -> Gtk::Window& {
             focusOpener(selectionWindow, row("Devbox"));
             return selectionWindow;
         },
         {"Delete"},
         {"button", "Cancel", "alert", "Delete \"Devbox\"?"},
         "dialog-focus-delete",
         Spoken{"list item", "Devbox", "window", "Select Server"}},
        {"Password Required",
         [&]() -> Gtk::Window& {
             focusOpener(selectionWindow, row("Vault"));
             return selectionWindow;
         },
         {"Return"},
         {"password text", "Password", "dialog", "Password Required"},
         "dialog-focus-password-required",
         Spoken{"list item", "Vault", "window", "Select Server"}},
        {"Connection Failed",
         [&]() -> Gtk::Window& {
             focusOpener(selectionWindow, row("Unreachable"));
             return selectionWindow;
         },
         {"Return"},
         {"button", "OK", "alert", "Connection Failed"},
         "dialog-focus-connection-failed",
         Spoken{"list item", "Unreachable", "window", "Select Server"}},
        {"Share's Unable to Open in Default Browser",
         [&]() -> Gtk::Window& {
             focusOpener(browser, page.toolbar().shareButton);
             return browser;
         },
         {"Return", "Down", "Return"},
         {"button", "OK", "alert", "Unable to Open in Default Browser"},
         "dialog-focus-share-alert",
         Spoken{"button", "Share", "window", "Notes"}},
        {"Rename App",
         [&]() -> Gtk::Window& {
             focusOpener(startWindow, *startPage.portTileViews().at(0));
             return startWindow;
         },
         {"Menu", "Down", "Return"},
         {"text box", "Name", "alert", "Rename App"},
         "dialog-focus-rename-app",
         Spoken{"button", "Grafana, Port 3000", "window", "Start Page"}},
        {"About from the menu bar",
         [&]() -> Gtk::Window& {
             focusOpener(browser, page.toolbar().shareButton);
             return browser;
         },
         {"F10", "Return"},
         {"", "", "window", "About"},
         "dialog-focus-about",
         Spoken{"button", "Share", "window", "Notes"}},
        {"Settings from the menu bar",
         [&]() -> Gtk::Window& {
             focusOpener(browser, page.toolbar().shareButton);
             return browser;
         },
         {"F10", "Down", "Down", "Return"},
         {"", "", "window", "Settings"},
         "dialog-focus-settings",
         Spoken{"button", "Share", "window", "Notes"}},
        {"Help's Unable to Open in Default Browser",
         [&]() -> Gtk::Window& {
             focusOpener(browser, page.toolbar().shareButton);
             return browser;
         },
         {"F10", "Left", "Return"},
         {"button", "OK", "alert", "Unable to Open in Default Browser"},
         "dialog-focus-help-alert",
         Spoken{"button", "Share", "window", "Notes"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.dialog);
        Gtk::Window& opener = row.focusOpener();
        if (HasFatalFailure()) {
            return;
        }
        settle();
        recorder->clear();
        for (size_t key = 0; key + 1 < row.keys.size(); key++) {
            const size_t before = recorder->events().size();
            typeOnKeyboard(opener, row.keys[key]);
            ASSERT_GT(recorder->eventsOnceThey([&](const auto& events) { return events.size() > before; }).size(),
                      before)
                << row.keys[key] << " moved no focus";
        }
        settle();
        recorder->clear();
        typeOnKeyboard(opener, row.keys.back());

        // The dialog is there and has the keyboard; every focus event sent meanwhile has arrived.
        Gtk::Window* dialog = nullptr;
        if (!waitFor([&] { return (dialog = shownWindowNamed(row.first.windowName)) != nullptr; })) {
            ADD_FAILURE() << "no window '" << row.first.windowName << "' after " << row.keys.back();
            continue;
        }
        // GTK stops drawing the focus ring a few seconds after it was turned
        // on: it is read as the dialog becomes active, and pictured at once.
        bool focusRing = false;
        EXPECT_TRUE(waitFor([&] {
            focusRing = dialog->get_focus_visible();
            return dialog->is_active();
        })) << "the dialog never got the keyboard";
        if (row.showsFocusRing) {
            EXPECT_TRUE(focusRing) << "the dialog's focus shows no focus ring";
        }
        saveSnapshot(*dialog, row.snapshot);
        settle();
        auto events = recorder->events();

        const auto inside = std::find_if(events.begin(), events.end(), [&](const FocusEvent& event) {
            return event.isIn(row.first.windowRole, row.first.windowName);
        });
        if (inside == events.end()) {
            ADD_FAILURE() << "no focus event inside " << row.first.windowRole << " '" << row.first.windowName
                          << "'; heard:\n"
                          << FocusEventRecorder::dump(events);
        } else {
            EXPECT_TRUE(row.first.matches(*inside)) << "first inside: " << inside->describe() << ", expected "
                                                    << row.first.describe() << "; heard:\n"
                                                    << FocusEventRecorder::dump(events);
            EXPECT_TRUE(std::all_of(inside, events.end(), [&](const FocusEvent& event) {
                return event.isIn(row.first.windowRole, row.first.windowName);
            })) << "the focus left the dialog for the window behind; heard:\n"
                << FocusEventRecorder::dump(events);
        }

        if (!row.afterEscape) {
            gtk_window_destroy(dialog->gobj());
            continue;
        }
        recorder->clear();
        typeOnKeyboard(*dialog, "Escape");
        ASSERT_TRUE(waitFor([&] { return shownWindowNamed(row.first.windowName) == nullptr; }))
            << "Escape did not close it";
        EXPECT_TRUE(waitFor([&] { return opener.is_active(); })) << "the opener did not get the keyboard back";
        settle();
        events = recorder->events();
        EXPECT_TRUE(!events.empty() && row.afterEscape->matches(events.back()))
            << "after Escape, expected " << row.afterEscape->describe() << "; heard:\n"
            << FocusEventRecorder::dump(events);
    }

    world.shell->application()->remove_window(browser);
    browser.unset_child();
    startWindow.unset_child();
    host.session->tearDown(true);
    runPendingEvents();
}

// What a screen reader reads of the windows' smaller parts: the start page's
// section titles as headings, the address button by the page it shows, the
// About window's lists each by what it holds, and an empty server list that is
// no stop of its own.
TEST_F(DialogFocusTest, HeadingsTheAddressAndListsAreReadByWhatTheyShow) {
    Desktop& world = desktop();

    StartPageView startPage;
    BrowserSession::BackendSectionModel local;
    local.title = "Your backends (Beta)";
    local.isLocal = true;
    local.canCreateNewBackend = true;
    startPage.backendSections = {local};
    startPage.rebuildContent();
    Gtk::Window startWindow;
    startWindow.set_title("Start Page");
    startWindow.set_default_size(800, 600);
    startWindow.set_child(startPage);
    startWindow.present();
    ASSERT_TRUE(waitFor([&] { return startPage.get_mapped(); }));
    auto tree = treeOnceItShows([](const auto& nodes) {
        return AccessibilityTree::containsAll(nodes, {{"heading", "Apps"}, {"heading", "Your backends (Beta)"}});
    });
    EXPECT_TRUE(AccessibilityTree::containsAll(tree, {{"heading", "Apps"}, {"heading", "Your backends (Beta)"}}))
        << AccessibilityTree::dump(tree);
    saveSnapshot(startWindow, "small-names-start-page");
    startWindow.unset_child();
    startWindow.hide();

    // The address button before and after a page opens.
    withoutServices();
    ScriptedKestroSSH peer;
    OneTabHost host;
    host.session = makeAttachedSession(peer, makeSavedServer("devbox.example.test", "dev"), "pw");
    BrowserTabPageView page(host, std::make_unique<PageContent>());
    Gtk::Window browser;
    browser.set_title("Notes");
    browser.set_default_size(900, 500);
    browser.set_child(page);
    browser.present();
    ASSERT_TRUE(waitFor([&] { return page.get_mapped(); }));
    tree = treeOnceItShows([](const auto& nodes) { return AccessibilityTree::contains(nodes, "button", "Address"); });
    EXPECT_TRUE(AccessibilityTree::contains(tree, "button", "Address")) << AccessibilityTree::dump(tree);
    page.addressBar().beginEditing();
    page.addressBar().editField().set_text("http://localhost:8080/notes");
    g_signal_emit_by_name(page.addressBar().editField().gobj(), "activate");
    {
        auto request = peer.expect<C::SetupPortForward>();
        peer.send(M::SetupPortForwardSuccess{request.requestId, 43003});
    }
    ASSERT_TRUE(waitFor([&] { return page.addressBar().labelText().find("8080") != std::string::npos; }));
    const std::string named = "Address: " + page.addressBar().labelText();
    tree = treeOnceItShows([&](const auto& nodes) { return AccessibilityTree::contains(nodes, "button", named); });
    EXPECT_TRUE(AccessibilityTree::contains(tree, "button", named)) << AccessibilityTree::dump(tree);
    saveSnapshot(browser, "small-names-address");
    browser.unset_child();
    browser.hide();
    host.session->tearDown(true);

    // The About window: its lists apart, its pages by their titles.
    world.shell->application()->activate_action("showAboutPanel");
    GtkWidget* about = nullptr;
    ASSERT_TRUE(waitFor([&] { return (about = world.shell->aboutWindow()) && gtk_widget_get_mapped(about); }));
    tree = treeOnceItShows([](const auto& nodes) { return AccessibilityTree::contains(nodes, "window", "About"); });
    const auto window = AccessibilityTree::subtree(tree, AccessibilityTree::find(tree, "window", "About"));
    std::vector<std::string> lists;
    for (const AccessibleNode& node : window) {
        if (node.role == "list box" || node.role == "list") {
            lists.push_back(node.name);
        }
        for (const char* id : {"Whatsnew", "Top", "Regular"}) {
            EXPECT_NE(node.name, id) << "a page read by its id in\n" << AccessibilityTree::dump(window);
        }
    }
    EXPECT_GE(lists.size(), 2u) << AccessibilityTree::dump(window);
    EXPECT_EQ(std::set<std::string>(lists.begin(), lists.end()).size(), lists.size())
        << "two lists of one name in\n" << AccessibilityTree::dump(window);
    saveSnapshot(about, "small-names-about");
    gtk_window_destroy(GTK_WINDOW(about));

    // An empty server list: Tab from the window's start meets only named
    // controls, each with its focus ring, and reaches Add.
    TemporaryDirectory defaultsFolder;
    UserDefaults defaults(UserDefaults::FileLocation{defaultsFolder.file("defaults.json")});
    NoLiveSessions sessions;
    auto selection = ServerSelectionWindowController::create(
        defaults, std::make_shared<InMemoryPasswords>(), [&sessions] { return &sessions; }, SessionServices{});
    selection->presentServerSelection();
    Gtk::Window& selectionWindow = selection->window();
    ASSERT_TRUE(waitFor([&] { return selectionWindow.get_mapped(); }));
    typeOnKeyboard(selectionWindow, "shift");
    ASSERT_TRUE(waitFor([&] { return selectionWindow.is_active(); }));
    settle();
    recorder->clear();
    // Add is the window's one control that can act: Tab goes there and nowhere else.
    Gtk::Button& add = selection->serverSelectionView().addButton();
    for (int presses = 0; presses < 4 && selectionWindow.get_focus() != &add; presses++) {
        typeOnKeyboard(selectionWindow, "Tab");
        waitFor([&] { return selectionWindow.get_focus() == &add; }, 2s);
    }
    settle();
    const auto stops = recorder->events();
    for (const FocusEvent& stop : stops) {
        EXPECT_FALSE(stop.name.empty()) << "an unnamed stop: " << stop.describe() << "; stops:\n"
                                        << FocusEventRecorder::dump(stops);
    }
    EXPECT_EQ(selectionWindow.get_focus(), &add)
        << FocusEventRecorder::dump(stops);
    saveSnapshot(selectionWindow, "small-names-empty-list");
    selectionWindow.close();
    runPendingEvents();
}
