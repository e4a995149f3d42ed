// The application shell with real windows under Xvfb and real sessions (the
// services on a private bus, the real KestroSSH, sshd on loopback).

#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/shell/LoopbackUpdateFeed.h"
#include "tests/support/CapturedStandardOutput.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NextProcessNumber.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RecordingFileManager.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ScopedLocale.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WidgetSnapshot.h"
#include "tests/support/WriteFile.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/window/GtkTestSupport.h"

#include "app/content/BrowserContentView.h"
#include "app/session/BrowserSession.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/BackendRepositoriesWindowController.h"
#include "app/session/BackendRepositorySettings.h"
#include "app/shell/ExternalContentHandOff.h"
#include "app/servers/SavedServerStore.h"
#include "app/shell/FileManagerActions.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserWindowController.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/update/Updater.h"
#include "kestroframe/KestroframeDebugSettings.h"
#include "app/window/BrowserTabPageView.h"

#include <adwaita.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;

namespace {

// One display for the program, left running to its end: GTK ends the process
// when its display goes away. (Xvfb ends with the test process.)
void testDisplay() {
    static XvfbDisplay* display = new XvfbDisplay();
    (void)display;
}

Gtk::Window* windowTitled(AppDelegate& shell, const std::string& title) {
    for (Gtk::Window* window : shell.application()->get_windows()) {
        if (std::string(window->get_title()) == title && window->get_visible()) {
            return window;
        }
    }
    return nullptr;
}

// One display, one set of user defaults and one application for the program;
// the sessions come from the program's world (SessionEndToEnd).
class AppDelegateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testDisplay();
        config = new TemporaryDirectory();
        configVariable = new ScopedEnvironmentVariable("XDG_CONFIG_HOME", config->path());
        accessibility = new ScopedEnvironmentVariable("GTK_A11Y", "none");
        shell = new AppDelegate("dev.zorvane.WendarShellTest" + std::to_string(getpid()));
        ASSERT_TRUE(shell->application()->register_application());
        // The bus outlives nothing here: the world's private bus goes at the end
        // of the program, and that must not end the process.
        g_dbus_connection_set_exit_on_close(g_application_get_dbus_connection(G_APPLICATION(shell->application()->gobj())),
                                            FALSE);
        shell->application()->activate();
    }
    static void TearDownTestSuite() {
        delete shell;
        delete accessibility;
        delete configVariable;
        delete config;
    }
    void TearDown() override {
        for (auto& controller : std::vector(shell->browserWindowControllers)) {
            controller->close();
        }
        DispatchQueue::runMainUntil([] { return shell->browserWindowControllers.empty(); }, 10s);
        for (auto& session : sessions) {
            session->tearDown(true);
        }
        runPendingEvents();
    }
    std::shared_ptr<BrowserSession> loggedInSession() {
        sessions.push_back(world->createSession(world->savedServer(Method::automatic)));
        return sessions.back();
    }

    static inline TemporaryDirectory* config = nullptr;
    static inline ScopedEnvironmentVariable* configVariable = nullptr;
    static inline ScopedEnvironmentVariable* accessibility = nullptr;
    static inline AppDelegate* shell = nullptr;
    std::vector<std::shared_ptr<BrowserSession>> sessions;
};

} // namespace

// A fresh installation checks for updates at launch, and every application a
// test makes asks the test's own feed on loopback, without being told to: the
// check loads it, and the heartbeat's dates move on as they do only for a
// loaded feed.
TEST_F(AppDelegateTest, TheUpdateCheckAtLaunchLoadsTheTestsOwnFeed) {
    EXPECT_EQ(shell->updateFeed.feedEndpoint, loopbackUpdateFeedAddress());
    EXPECT_TRUE(DispatchQueue::runMainUntil(
        [] { return UserDefaults::standard().date(UpdateFeed::lastDailyPingDefaultsKey).has_value(); }, 30s));
}

TEST_F(AppDelegateTest, LaunchShowsTheServerSelectionWindowOnce) {
    ASSERT_TRUE(DispatchQueue::runMainUntil([] { return windowTitled(*shell, "Select Server") != nullptr; }, 5s));
    saveSnapshot(*windowTitled(*shell, "Select Server"), "shell-select-server");

    // Asking again (a reopen, New Document) shows the same window.
    shell->newDocument();
    shell->applicationShouldHandleReopen(false);
    idleFor(100ms); // no second window may open
    int count = 0;
    for (Gtk::Window* window : shell->application()->get_windows()) {
        count += std::string(window->get_title()) == "Select Server";
    }
    EXPECT_EQ(count, 1);
}

TEST_F(AppDelegateTest, ABrowserWindowShowsItsSessionAndTheLastOneToCloseEndsIt) {
    auto session = loggedInSession();
    const pid_t kestroSSH = session->kestroSSHProcessID();
    ASSERT_GT(kestroSSH, 0);

    auto first = shell->openBrowserWindow(session);
    ASSERT_EQ(shell->sessions().size(), 1u);
    EXPECT_EQ(shell->sessions().session(session->serverID()), session);
    EXPECT_EQ(shell->browserWindowControllers, std::vector{first});
    EXPECT_EQ(first->session, session);
    BrowserTabGroupWindow* group = shell->tabGroup(session->serverID());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(first->tabGroup(), group);
    int width = 0, height = 0;
    group->get_default_size(width, height);
    EXPECT_EQ(std::pair(width, height), std::pair(1200, 700));
    EXPECT_EQ(BrowserContentView::of(first->contentView())->visiblePage(), "start");
    EXPECT_NE(BrowserContentView::of(first->contentView())->startPageView(), nullptr);
    saveSnapshot(*group, "shell-browser-window");

    // A second window of the session is a second tab of the same group, and the
    // registry still holds the session once.
    auto second = shell->openBrowserWindow(session);
    EXPECT_EQ(second->tabGroup(), group);
    EXPECT_EQ(group->pageCount(), 2);
    EXPECT_EQ(shell->sessions().size(), 1u);

    // Closing one tab leaves the session registered and alive.
    first->close();
    EXPECT_EQ(shell->browserWindowControllers, std::vector{second});
    EXPECT_NE(shell->sessions().session(session->serverID()), nullptr);
    EXPECT_TRUE(processAlive(kestroSSH));

    // Closing the window closes the last tab: the session ends and leaves the registry.
    group->close();
    EXPECT_TRUE(shell->browserWindowControllers.empty());
    EXPECT_TRUE(shell->sessions().empty());
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return !processAlive(kestroSSH); }, 10s));
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return shell->tabGroup(session->serverID()) == nullptr; }, 5s));
}

TEST_F(AppDelegateTest, AnOldSessionLeavingKeepsTheNewerOneOfTheSameServerRegistered) {
    const SavedServer server = world->savedServer(Method::automatic);
    sessions.push_back(world->createSession(server));
    sessions.push_back(world->createSession(server));
    auto older = sessions[0];
    auto newer = sessions[1];
    ASSERT_EQ(older->serverID(), newer->serverID());

    auto olderWindow = shell->openBrowserWindow(older);
    shell->openBrowserWindow(newer); // replaces the entry, leaves the older session alone
    EXPECT_EQ(shell->sessions().session(server.id.uuidString()), newer);

    olderWindow->close(); // the older session's last window
    EXPECT_EQ(shell->sessions().session(server.id.uuidString()), newer);
    shell->sessions().remove(newer);
    EXPECT_TRUE(shell->sessions().empty());
}

namespace {

// The labels of a menu, a section shown as "--" followed by its items.
std::vector<std::string> labelsOf(GMenuModel* menu) {
    std::vector<std::string> labels;
    for (int index = 0; menu && index < g_menu_model_get_n_items(menu); ++index) {
        gchar* label = nullptr;
        if (g_menu_model_get_item_attribute(menu, index, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
            labels.push_back(label);
            g_free(label);
        } else if (GMenuModel* section = g_menu_model_get_item_link(menu, index, G_MENU_LINK_SECTION)) {
            labels.push_back("--");
            for (const auto& inner : labelsOf(section)) {
                labels.push_back(inner);
            }
            g_object_unref(section);
        }
    }
    return labels;
}

GMenuModel* submenu(GMenuModel* menu, const std::string& title) {
    auto labels = labelsOf(menu);
    auto found = std::find(labels.begin(), labels.end(), title);
    if (found == labels.end()) {
        return nullptr;
    }
    GMenuModel* link = g_menu_model_get_item_link(menu, int(found - labels.begin()), G_MENU_LINK_SUBMENU);
    g_object_unref(link); // the menu bar keeps it
    return link;
}

// The first widget of the type below root, depth first.
GtkWidget* descendantOfType(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) {
        return root;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = descendantOfType(child, type)) {
            return found;
        }
    }
    return nullptr;
}

std::vector<GtkWidget*> childrenOf(GtkWidget* widget) {
    std::vector<GtkWidget*> children;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        children.push_back(child);
    }
    return children;
}

// The first widget below root drawn as the CSS node name, depth first.
GtkWidget* cssNodeBelow(GtkWidget* root, const std::string& name) {
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (gtk_widget_get_css_name(child) == name) {
            return child;
        }
        if (GtkWidget* found = cssNodeBelow(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// Whether the menu item showing text draws its check mark ticked; none when the
// item has no check mark at all.
std::optional<bool> checkMarkOf(GtkWidget* menu, const std::string& text) {
    if (g_type_is_a(G_OBJECT_TYPE(menu), g_type_from_name("GtkModelButton"))) {
        gchar* shown = nullptr;
        g_object_get(menu, "text", &shown, nullptr);
        const bool matches = shown && text == shown;
        g_free(shown);
        if (!matches) {
            return std::nullopt;
        }
        GtkWidget* mark = cssNodeBelow(menu, "check");
        if (!mark || !gtk_widget_get_visible(mark)) {
            return std::nullopt;
        }
        return (gtk_widget_get_state_flags(mark) & GTK_STATE_FLAG_CHECKED) != 0;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(menu); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (auto mark = checkMarkOf(child, text)) {
            return mark;
        }
    }
    return std::nullopt;
}

// Every label drawn inside the widget, in order.
void collectLabels(GtkWidget* widget, std::vector<std::string>& labels) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) {
        const char* text = gtk_label_get_text(GTK_LABEL(widget));
        if (text && *text) {
            labels.push_back(text);
        }
    }
    for (GtkWidget* child : childrenOf(widget)) {
        collectLabels(child, labels);
    }
}

bool switchState(AppDelegate& shell, const char* action) {
    GVariant* state = g_action_group_get_action_state(G_ACTION_GROUP(shell.application()->gobj()), action);
    const bool on = state && g_variant_get_boolean(state);
    if (state) {
        g_variant_unref(state);
    }
    return on;
}

} // namespace

TEST_F(AppDelegateTest, TheMenuBarHasOpenLocationAfterNewTabAndTheDevelopMenuBeforeWindow) {
    GMenuModel* menuBar = gtk_application_get_menubar(shell->application()->gobj());
    ASSERT_NE(menuBar, nullptr);
    EXPECT_EQ(labelsOf(menuBar), (std::vector<std::string>{"Wendar", "File", "Develop", "Window", "Help"}));
    EXPECT_EQ(labelsOf(submenu(menuBar, "File")),
              (std::vector<std::string>{"New Window", "New Tab", "Open Location...", "Close Window", "Close Tab"}));
    EXPECT_EQ(labelsOf(submenu(menuBar, "Develop")),
              (std::vector<std::string>{"--", "Show Web Inspector", "Show JavaScript Console", "Show Page Resources",
                                        "--", "Empty Caches", "--", "Enable Debug Mode",
                                        "Install Backend Updates Immediately", "--", "Restart kestroagent", "--",
                                        "Install Kestroframe Dev Kit…"}));
    const std::vector<std::pair<std::string, std::string>> keys{
        {"app.focusAddressBar", "<Control>l"},       {"app.showWebInspector", "<Control><Alt>i"},
        {"app.showJavaScriptConsole", "<Control><Alt>c"}, {"app.showPageResources", "<Control><Alt>a"},
        {"app.emptyCaches", "<Control><Alt>e"},      {"app.newTab", "<Control>t"}};
    for (const auto& [action, accel] : keys) {
        auto accels = shell->application()->get_accels_for_action(action);
        ASSERT_EQ(accels.size(), 1u) << action;
        EXPECT_EQ(std::string(accels[0]), accel);
    }
    // Every command stays enabled, with or without a window: it does nothing where it has nothing to act on.
    for (const char* action : {"focusAddressBar", "showWebInspector", "showJavaScriptConsole", "showPageResources",
                               "emptyCaches", "toggleKestroframeDebugMode", "toggleInstallUpdatesImmediately",
                               "rerunKestroAgent", "installKestroframeDevKit", "showAboutPanel", "openHelp",
                               "checkForUpdates", "showPreferences"}) {
        EXPECT_TRUE(shell->application()->get_action_enabled(action)) << action;
    }
    // Without a browser window in front these have nothing to act on: no
    // window opens or comes forward, and nothing is said.
    const std::vector<Gtk::Window*> windows = shell->application()->get_windows();
    Gtk::Window* front = shell->application()->get_active_window();
    for (const char* action : {"focusAddressBar", "showWebInspector", "emptyCaches", "rerunKestroAgent"}) {
        SCOPED_TRACE(action);
        shell->application()->activate_action(action);
        idleFor(100ms);
        EXPECT_EQ(shell->application()->get_windows(), windows);
        EXPECT_EQ(shell->application()->get_active_window(), front);
        EXPECT_EQ(shell->lastAlert(), nullptr);
    }
}

TEST_F(AppDelegateTest, TheSwitchItemsFollowTheirSettingsAndAreStored) {
    const bool debug = KestroframeDebugSettings::isDebugModeEnabled();
    EXPECT_EQ(switchState(*shell, "toggleKestroframeDebugMode"), debug);
    shell->application()->activate_action("toggleKestroframeDebugMode");
    EXPECT_EQ(KestroframeDebugSettings::isDebugModeEnabled(), !debug);
    EXPECT_EQ(switchState(*shell, "toggleKestroframeDebugMode"), !debug);
    // Switched elsewhere: the notification updates the mark.
    KestroframeDebugSettings::setDebugModeEnabled(debug);
    EXPECT_TRUE(waitFor([&] { return switchState(*shell, "toggleKestroframeDebugMode") == debug; }));

    EXPECT_FALSE(switchState(*shell, "toggleInstallUpdatesImmediately"));
    shell->application()->activate_action("toggleInstallUpdatesImmediately");
    EXPECT_TRUE(shell->installUpdatesImmediately);
    EXPECT_TRUE(switchState(*shell, "toggleInstallUpdatesImmediately"));
    EXPECT_TRUE(UserDefaults::standard().boolean(AppDelegate::installUpdatesImmediatelyDefaultsKey));
    shell->application()->activate_action("toggleInstallUpdatesImmediately");
    EXPECT_FALSE(UserDefaults::standard().boolean(AppDelegate::installUpdatesImmediatelyDefaultsKey));
}

TEST_F(AppDelegateTest, OpenLocationEditsTheKeyWindowsAddressBarAndHelpOpensTheHelpPage) {
    auto session = loggedInSession();
    auto window = shell->openBrowserWindow(session);
    window->tabGroup()->present();
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] { return shell->application()->get_active_window() == window->tabGroup(); }, 5s));
    shell->application()->activate_action("focusAddressBar");
    EXPECT_TRUE(DispatchQueue::runMainUntil(
        [&] { return window->tabPageView().addressBar().isEditing() || window->tabPageView().addressBar().isTransitioningToEdit(); },
        5s));

    std::vector<std::string> opened;
    auto previous = shell->openURL;
    shell->openURL = [&](const std::string& address) { opened.push_back(address); };
    shell->application()->activate_action("openHelp");
    EXPECT_EQ(opened, std::vector<std::string>{"https://wendar.dev/help"});

    // One "Settings" window: asking again brings the same one forward; closing it drops it.
    shell->application()->activate_action("showPreferences");
    ASSERT_NE(shell->preferencesWindowController, nullptr);
    auto* settings = shell->preferencesWindowController.get();
    ASSERT_TRUE(DispatchQueue::runMainUntil([] { return windowTitled(*shell, "Settings") != nullptr; }, 5s));
    shell->application()->activate_action("showPreferences");
    EXPECT_EQ(shell->preferencesWindowController.get(), settings);
    EXPECT_TRUE(DispatchQueue::runMainUntil(
        [&] { return shell->application()->get_active_window() == &settings->window(); }, 5s));
    settings->close();
    EXPECT_TRUE(DispatchQueue::runMainUntil([] { return shell->preferencesWindowController == nullptr; }, 5s));

    // The dev kit's success alert and its first button.
    shell->showDevKitInstalledAlertFor("/srv/kit/KestroframeDevKit");
    ASSERT_NE(shell->lastAlert(), nullptr);
    AdwMessageDialog* alert = ADW_MESSAGE_DIALOG(shell->lastAlert());
    EXPECT_STREQ(adw_message_dialog_get_heading(alert), "Dev Kit Installed");
    EXPECT_STREQ(adw_message_dialog_get_body(alert),
                 "KestroframeDevKit has been installed to:\n/srv/kit/KestroframeDevKit\n\n"
                 "Open Package.swift in Xcode to build a debuggable KestroContent.");
    EXPECT_STREQ(adw_message_dialog_get_response_label(alert, "0"), "Open in Xcode");
    EXPECT_STREQ(adw_message_dialog_get_response_label(alert, "1"), "Reveal in File Manager");
    EXPECT_STREQ(adw_message_dialog_get_response_label(alert, "2"), "OK");
    adw_message_dialog_response(alert, "0");
    EXPECT_EQ(opened.back(), "file:///srv/kit/KestroframeDevKit/Package.swift");
    gtk_window_destroy(GTK_WINDOW(alert));
    // The second button shows the kit selected in the file manager.
    auto fileManager = std::make_shared<RecordingFileManager>();
    FileManagerActions::setShared(fileManager);
    shell->showDevKitInstalledAlertFor("/srv/kit/KestroframeDevKit");
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(shell->lastAlert()), "1");
    EXPECT_EQ(fileManager->revealed, std::vector<std::filesystem::path>{"/srv/kit/KestroframeDevKit"});
    gtk_window_destroy(GTK_WINDOW(shell->lastAlert()));
    FileManagerActions::setShared(nullptr);

    shell->showDevKitInstallFailedAlertFor("No path returned");
    ASSERT_NE(shell->lastAlert(), nullptr);
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(shell->lastAlert())), "Installation Failed");
    EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(shell->lastAlert())),
                 "Failed to install KestroframeDevKit: No path returned");
    gtk_window_destroy(GTK_WINDOW(shell->lastAlert()));
    shell->openURL = previous;
}

// The application's own hand-offs to the desktop that no program takes say so
// in an alert naming what could not be opened. This program's desktop has no
// programs at all (tests/shell/CMakeLists.txt), so the desktop's own lookups fail.
TEST_F(AppDelegateTest, AHandOffThatNoProgramTakesSaysWhatCouldNotBeOpened) {
    TemporaryDirectory kit("wendar-kit-");
    writeFile(kit.file("Package.swift"), "// the kit's manifest\n");
    struct Row {
        const char* name;
        std::function<void()> handOff; // as the user's choice does it
        std::string heading;
        std::string body;
        const char* snapshot;
    };
    const Row rows[] = {
        {"Help", [] { shell->application()->activate_action("openHelp"); }, "Unable to Open in Default Browser",
         "No browser could open https://wendar.dev/help.", "shell-hand-off-help-alert"},
        {"the dev kit's Open in Xcode",
         [&] {
             shell->showDevKitInstalledAlertFor(kit.path());
             ASSERT_NE(shell->lastAlert(), nullptr);
             respond(GTK_WIDGET(shell->lastAlert()), "0");
         },
         "Unable to Open", "No application could open " + kit.file("Package.swift") + ".",
         "shell-hand-off-dev-kit-alert"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.handOff();
        GtkWidget* alert = nullptr;
        if (!DispatchQueue::runMainUntil([&] { return (alert = findMessageDialog(row.heading)) != nullptr; }, 30s)) {
            ADD_FAILURE() << "no alert says what could not be opened";
            continue;
        }
        EXPECT_EQ(std::string(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(alert))), row.body);
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(alert)));
        saveSnapshot(*Glib::wrap(GTK_WINDOW(alert)), row.snapshot);
        respond(alert, "ok");
        EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return findMessageDialog(row.heading) == nullptr; }, 5s));
    }
}

TEST_F(AppDelegateTest, AboutShowsTheVersionAndTheAcknowledgments) {
    shell->application()->activate_action("showAboutPanel");
    ASSERT_NE(shell->aboutWindow(), nullptr);
    AdwAboutWindow* about = ADW_ABOUT_WINDOW(shell->aboutWindow());
    EXPECT_STREQ(adw_about_window_get_application_name(about), "Wendar");
    EXPECT_STREQ(adw_about_window_get_version(about), "Version 1.0 (Build 1)");
    EXPECT_STREQ(adw_about_window_get_comments(about), "Wendar uses open-source software.");
    EXPECT_STREQ(adw_about_window_get_website(about), "https://wendar.dev");
    saveSnapshot(*Glib::wrap(GTK_WINDOW(shell->aboutWindow())), "shell-about");
    gtk_window_destroy(GTK_WINDOW(shell->aboutWindow()));
}

// The version line: the build number only when it differs from the version.
TEST(AppDelegateVersionTest, TheAboutVersionLineAddsTheBuildWhenItDiffers) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"1.2", "1.2", "Version 1.2"},
        {"1.2", "45", "Version 1.2 (Build 45)"},
        {"1.2", "", "Version 1.2"},
        {"", "45", ""},
    };
    for (const auto& [shortVersion, build, expected] : cases) {
        SCOPED_TRACE(shortVersion + "/" + build);
        EXPECT_EQ(AppDelegate::aboutVersionText(shortVersion, build), expected);
    }
}

// The command asks the processes service (on the world's bus, with the
// world's private home folder) and says where the kit went.
namespace {
void expectTheDevKitCommandInstallsTheKit(AppDelegate& shell, const std::string& snapshot) {
    shell.application()->activate_action("installKestroframeDevKit");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return shell.lastAlert() != nullptr; }, 45s));
    AdwMessageDialog* alert = ADW_MESSAGE_DIALOG(shell.lastAlert());
    ASSERT_STREQ(adw_message_dialog_get_heading(alert), "Dev Kit Installed") << adw_message_dialog_get_body(alert);
    // The home folder that the password database names, here the private one.
    const std::string kit = std::string(getpwuid(getuid())->pw_dir) + "/Library/Developer/Wendar/KestroframeDevKit";
    EXPECT_EQ(std::string(adw_message_dialog_get_body(alert)),
              "KestroframeDevKit has been installed to:\n" + kit +
                  "\n\nOpen Package.swift in Xcode to build a debuggable KestroContent.");
    EXPECT_TRUE(std::filesystem::is_regular_file(kit + "/Package.swift"));
    saveSnapshot(GTK_WIDGET(alert), snapshot);
    gtk_window_destroy(GTK_WINDOW(alert));
}
} // namespace

TEST_F(AppDelegateTest, TheDevKitCommandInstallsTheKitAndSaysWhere) {
    expectTheDevKitCommandInstallsTheKit(*shell, "shell-devkit-installed");
}

// The application in Turkish, the service in no locale at all: both must name
// the method alike, though there the capital of "i" is "İ".
TEST_F(AppDelegateTest, TheDevKitCommandInstallsTheKitInATurkishLocale) {
    ScopedLocale turkish(turkishLocale);
    if (!turkish.active()) {
        GTEST_SKIP() << turkishLocaleMissing;
    }
    expectTheDevKitCommandInstallsTheKit(*shell, "shell-devkit-installed-turkish");
}

// What a person sees: the menu bar above the browser window's tabs, and each
// menu with its items and their keys.
TEST_F(AppDelegateTest, TheBrowserWindowShowsTheMenuBarWithEveryItemAndItsKeys) {
    auto session = loggedInSession();
    auto window = shell->openBrowserWindow(session);
    window->tabGroup()->present();
    GtkWidget* bar = descendantOfType(GTK_WIDGET(window->tabGroup()->gobj()), GTK_TYPE_POPOVER_MENU_BAR);
    ASSERT_NE(bar, nullptr);
    saveSnapshot(*window->tabGroup(), "shell-menu-bar");

    const std::map<std::string, std::vector<std::string>> expected{
        {"Wendar", {"About Wendar", "Check for Updates…", "Settings…", "Ctrl+,", "Quit Wendar", "Ctrl+Q"}},
        {"File",
         {"New Window", "Ctrl+N", "New Tab", "Ctrl+T", "Open Location...", "Ctrl+L", "Close Window", "Shift+Ctrl+W",
          "Close Tab", "Ctrl+W"}},
        {"Develop",
         {"Show Web Inspector", "Ctrl+Alt+I", "Show JavaScript Console", "Ctrl+Alt+C", "Show Page Resources",
          "Ctrl+Alt+A", "Empty Caches", "Ctrl+Alt+E", "Enable Debug Mode", "Install Backend Updates Immediately",
          "Restart kestroagent", "Install Kestroframe Dev Kit…"}},
        {"Window",
         {"Minimize", "Ctrl+M", "Show Previous Tab", "Shift+Ctrl+Tab", "Show Next Tab", "Ctrl+Tab", "Show All Tabs",
          "Shift+Ctrl+Backslash"}},
        {"Help", {"Wendar Help"}},
    };
    // A switch that is on shows its check mark.
    const bool debug = KestroframeDebugSettings::isDebugModeEnabled();
    KestroframeDebugSettings::setDebugModeEnabled(true);
    std::vector<std::string> titles;
    for (GtkWidget* item : childrenOf(bar)) {
        std::vector<std::string> labels;
        GtkWidget* popover = nullptr;
        for (GtkWidget* child : childrenOf(item)) {
            if (GTK_IS_POPOVER(child)) {
                popover = child;
            } else {
                collectLabels(child, labels);
            }
        }
        ASSERT_EQ(labels.size(), 1u);
        ASSERT_NE(popover, nullptr) << labels[0];
        const std::string title = labels[0];
        titles.push_back(title);
        SCOPED_TRACE(title);
        g_signal_emit_by_name(item, "activate"); // as a click on the title
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return gtk_widget_get_mapped(popover); }, 5s));
        std::string name = "shell-menu-" + title;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        saveSnapshot(popover, name);
        std::vector<std::string> shown;
        collectLabels(popover, shown);
        EXPECT_EQ(shown, expected.at(title));
        if (title == "Develop") {
            EXPECT_EQ(checkMarkOf(popover, "Enable Debug Mode"), std::optional<bool>(true));
            EXPECT_EQ(checkMarkOf(popover, "Install Backend Updates Immediately"),
                      std::optional<bool>(switchState(*shell, "toggleInstallUpdatesImmediately")));
        }
        gtk_popover_popdown(GTK_POPOVER(popover));
        DispatchQueue::runMainUntil([&] { return !gtk_widget_get_mapped(popover); }, 5s);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Wendar", "File", "Develop", "Window", "Help"}));
    KestroframeDebugSettings::setDebugModeEnabled(debug);
}

// "Restart kestroagent" acts on the key window's session only: from the
// selection window nothing starts; from the browser window the agent on the
// server is built again and the session reconnects to it.
TEST_F(AppDelegateTest, RestartKestroagentRebuildsTheKeyWindowsAgent) {
    auto session = loggedInSession();
    auto login = start(session->connect());
    ASSERT_TRUE(finishes(login, 45s));
    ASSERT_FALSE(login->error);
    auto window = shell->openBrowserWindow(session);
    Gtk::Window* selection = windowTitled(*shell, "Select Server");
    ASSERT_NE(selection, nullptr);
    selection->present();
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return shell->application()->get_active_window() == selection; }, 5s));
    // Only a browser window's session is rebuilt: what starts shows in its log lines.
    CapturedStandardOutput output;
    const std::string prefix = "BrowserSession " + session->serverID() + ": ";
    shell->application()->activate_action("rerunKestroAgent");

    window->tabGroup()->present();
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] { return shell->application()->get_active_window() == window->tabGroup(); }, 5s));
    EXPECT_FALSE(output.contains(prefix + "starting kestroagent auto-update\n"));
    shell->application()->activate_action("rerunKestroAgent");
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] { return output.contains(prefix + "kestroagent auto-update completed successfully\n"); }, 45s))
        << output.text();
    EXPECT_TRUE(output.contains(prefix + "starting kestroagent auto-update\n"));
    EXPECT_TRUE(DispatchQueue::runMainUntil(
        [&] { return session->kestroAgentState() == BrowserSession::KestroAgentState::connected(); }, 30s));
}

// "New Tab" acts on the key window: a browser window gets a tab of its
// session, the selection window a beep, and with no window in front the
// selection window comes.
TEST_F(AppDelegateTest, NewTabOpensATabOfTheKeyBrowserWindowBeepsOverOthersAndShowsTheSelectionWithoutOne) {
    auto desktop = std::make_shared<RecordingDesktop>();
    DesktopActions::setShared(desktop);
    auto session = loggedInSession();
    auto window = shell->openBrowserWindow(session);
    BrowserTabGroupWindow* group = window->tabGroup();
    auto bringForward = [](Gtk::Window* front) {
        front->present();
        return DispatchQueue::runMainUntil([&] { return shell->application()->get_active_window() == front; },
                                           5s);
    };
    auto visibleWindows = [] {
        int count = 0;
        for (Gtk::Window* each : shell->application()->get_windows()) {
            count += each->get_visible();
        }
        return count;
    };
    struct Row {
        std::string front;
        std::function<void()> arrange;
        int beeps;                          // after the command
        int tabs;                           // of the browser window, after the command
        std::optional<bool> selectionShown; // the selection window is shown afterwards
    };
    const std::vector<Row> rows{
        {"the browser window", [&] { ASSERT_TRUE(bringForward(group)); }, 0, 2, std::nullopt},
        {"the selection window",
         [&] {
             shell->showServerSelection();
             ASSERT_TRUE(DispatchQueue::runMainUntil(
                 [] { return windowTitled(*shell, "Select Server") != nullptr; }, 5s));
             ASSERT_TRUE(bringForward(windowTitled(*shell, "Select Server")));
         },
         1, 2, true},
        {"no window",
         [&] {
             windowTitled(*shell, "Select Server")->close();
             group->close();
             ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return visibleWindows() == 0; }, 10s));
         },
         1, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("in front: " + row.front);
        row.arrange();
        const size_t windowsBefore = shell->application()->get_windows().size();
        shell->application()->activate_action("newTab");
        if (row.selectionShown == true) {
            EXPECT_TRUE(DispatchQueue::runMainUntil(
                [] { return windowTitled(*shell, "Select Server") != nullptr; }, 5s));
        }
        idleFor(200ms); // nothing more comes
        EXPECT_EQ(desktop->beeps, row.beeps);
        EXPECT_EQ(shell->tabGroup(session->serverID()) ? shell->tabGroup(session->serverID())->pageCount()
                                                       : 0,
                  row.tabs);
        if (row.selectionShown) {
            EXPECT_EQ(windowTitled(*shell, "Select Server") != nullptr, *row.selectionShown);
        }
        if (row.front == "the selection window") {
            EXPECT_EQ(shell->application()->get_windows().size(), windowsBefore) << "a beep opens nothing";
        }
        if (Gtk::Window* selection = windowTitled(*shell, "Select Server");
            selection && row.front == "no window") {
            saveSnapshot(*selection, "shell-new-tab-without-a-window");
        }
    }
    DesktopActions::setShared(nullptr);
}

// A changed repository is installed where the Develop switch says so: turning
// it on reloads every session's repositories once and installs what they lack,
// and a repository notification passes the switch on. The sessions here have
// no agent, so each install they start ends in its failure line.
TEST_F(AppDelegateTest, InstallingBackendUpdatesFollowsTheDevelopSwitchInEverySession) {
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.setLocalBackendsEnabled(true);
    struct Row {
        std::string name;
        bool switchBefore;
        std::function<void(const std::string& repository)> act;
        int installs; // in each session
    };
    const std::vector<Row> rows{
        {"the switch turned on", false,
         [](const std::string&) { shell->application()->activate_action("toggleInstallUpdatesImmediately"); },
         1},
        {"a notification with the switch on", true,
         [](const std::string& repository) {
             shell->externalContentHandOff->handleRepositoryUpdate(repository);
         },
         1},
        {"a notification with the switch off", false,
         [](const std::string& repository) {
             shell->externalContentHandOff->handleRepositoryUpdate(repository);
         },
         0},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(shell->externalContentHandOff, nullptr);
        ScopedLocalRepository repository;
        const std::string suffix = ".L" + BackendCatalogue::localBackendUUID().substr(0, 8);
        const std::string known = "known" + std::to_string(round) + suffix;
        const std::string added = "added" + std::to_string(round) + suffix;
        ++round;
        makeBackendPackage(repository.base() + "/known.tar", "known");
        makeBackendPackage(repository.base() + "/added.tar", "added");
        makeBackendDatabase(
            repository.base() + "/webapps.db",
            backendRow(known.substr(0, known.find('.')), "Known", "known.tar", 1, "1700000000"));
        settings.saveRepositoryStrings({repository.path()});
        shell->installUpdatesImmediately = row.switchBefore;
        std::vector<std::shared_ptr<BrowserSession>> live{loggedInSession(), loggedInSession()};
        for (const auto& session : live) {
            shell->openBrowserWindow(session);
            ASSERT_TRUE(DispatchQueue::runMainUntil(
                [&] { return session->backendDefinitions().contains(known); }, 30s));
        }
        ASSERT_EQ(shell->sessions().size(), 2u);
        // A backend the sessions have not read yet: only a reload finds it.
        makeBackendDatabase(
            repository.base() + "/webapps.db",
            backendRow(known.substr(0, known.find('.')), "Known", "known.tar", 1, "1700000000") +
                backendRow(added.substr(0, added.find('.')), "Added", "added.tar", 2, "1700000000"));
        CapturedStandardOutput output;
        row.act(repository.path());
        auto installsIn = [&](const std::shared_ptr<BrowserSession>& session) {
            const std::string line =
                "BrowserSession " + session->serverID() + ": Backend install failed for " + added + ":";
            const std::string text = output.text();
            int count = 0;
            for (size_t at = text.find(line); at != std::string::npos;
                 at = text.find(line, at + line.size())) {
                ++count;
            }
            return count;
        };
        // Every session reloads, and starts its installs when the row has them.
        EXPECT_TRUE(DispatchQueue::runMainUntil(
            [&] {
                return std::all_of(live.begin(), live.end(), [&](const auto& session) {
                    return session->backendDefinitions().contains(added) &&
                           (row.installs == 0 || installsIn(session) > 0);
                });
            },
            30s))
            << output.text();
        idleFor(1s); // a second reload or install would show by now
        for (const auto& session : live) {
            EXPECT_EQ(installsIn(session), row.installs) << output.text();
        }
        TearDown();
        sessions.clear();
        if (shell->installUpdatesImmediately) {
            shell->application()->activate_action("toggleInstallUpdatesImmediately"); // off: starts nothing
        }
    }
    settings.setLocalBackendsEnabled(false);
}

namespace {

// A sleeping child that, where this program may choose the next process number
// (in a PID namespace of its own), carries the number wanted: a process of the
// user's that took over the number of one that has ended. A process of the
// namespace (sshd, the services) that forks between the choice and the start
// takes the number instead; it is free again once that one has ended.
std::unique_ptr<ChildProcess> sleeperWithNumber(pid_t wanted) {
    std::unique_ptr<ChildProcess> sleeper;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int attempt = 0; attempt < 50; ++attempt) {
        sleeper.reset();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        DispatchQueue::runMainUntil([wanted] { return kill(wanted, 0) != 0; }, left);
        const bool chosen = wendar::test::chooseNextProcessNumber(wanted);
        ChildProcess::Options options;
        options.standardOutput = ChildProcess::Stream::null;
        sleeper = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "120"}, options);
        if (sleeper->pid() == wanted || !chosen) {
            break;
        }
    }
    return sleeper;
}

} // namespace

// Runs last in this program: the quit ends the application's sessions. A
// session whose SSH client ended earlier holds nothing of it any more: its
// number may name another process of the user's by the time of the quit, which
// the quit must neither signal nor wait for.
TEST_F(AppDelegateTest, QuitEndsEverySSHClientProcessBeforeItReturns) {
    auto one = loggedInSession();
    auto two = loggedInSession();
    auto ended = loggedInSession();
    shell->openBrowserWindow(one);
    shell->openBrowserWindow(two);
    shell->openBrowserWindow(ended);
    ASSERT_EQ(shell->sessions().size(), 3u);
    const pid_t first = one->kestroSSHProcessID();
    const pid_t second = two->kestroSSHProcessID();
    ASSERT_TRUE(processAlive(first));
    ASSERT_TRUE(processAlive(second));
    ASSERT_NE(one->kestroSSHProcess(), nullptr);
    EXPECT_EQ(one->kestroSSHProcess()->processID(), first);

    // The windows' web processes and rendering threads start first: a process
    // or a thread (which draws from the same numbers) that started between the
    // choice of the number and the sleeper's start would take the number. In
    // the program's own PID namespace /proc holds only the program's own.
    const auto tasks = [] {
        // A process that ends meanwhile ends its part of the listing.
        const auto entries = [](const std::filesystem::path& folder) {
            std::vector<std::string> names;
            std::error_code error;
            for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
                 entry.increment(error)) {
                names.push_back(entry->path().filename());
            }
            return names;
        };
        std::vector<std::string> ids;
        for (const std::string& process : entries("/proc")) {
            if (process.find_first_not_of("0123456789") == std::string::npos) {
                for (std::string& task : entries("/proc/" + process + "/task")) {
                    ids.push_back(std::move(task));
                }
            }
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<std::string> started = tasks();
    auto quietSince = std::chrono::steady_clock::now();
    DispatchQueue::runMainUntil(
        [&] {
            std::vector<std::string> now = tasks();
            if (now != started) {
                started = std::move(now);
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince >= 1s;
        },
        30s);

    // The third session's SSH client ends (the launcher reaps it), and its number is taken again.
    const pid_t endedClient = ended->kestroSSHProcessID();
    ASSERT_GT(endedClient, 1);
    ASSERT_NE(ended->kestroSSHProcess(), nullptr);
    ASSERT_EQ(kill(endedClient, SIGKILL), 0);
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return ended->kestroSSHProcess() == nullptr; }, 10s))
        << "the session still holds its ended SSH client";
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return kill(endedClient, 0) != 0; }, 10s))
        << "never reaped";
    std::unique_ptr<ChildProcess> stranger = sleeperWithNumber(endedClient);

    shell->applicationWillTerminate();
    EXPECT_TRUE(shell->sessions().empty());
    EXPECT_FALSE(processAlive(first));
    EXPECT_FALSE(processAlive(second));
    EXPECT_TRUE(processAlive(stranger->pid())) << "the quit ended a process that was not its SSH client";
    // Another number says nothing of a quit that signals what once was its SSH client's number.
    if (stranger->pid() != endedClient) {
        std::string holder;
        std::getline(std::ifstream("/proc/" + std::to_string(endedClient) + "/comm"), holder);
        GTEST_SKIP() << "the process number " << endedClient << " could not be given to a new process here"
                     << (holder.empty() ? "" : " (" + holder + " holds it)");
    }
}

// The real program: a second start hands over to the running one and ends.
TEST(WendarProgramTest, ASecondStartActivatesTheRunningApplication) {
    testDisplay();
    TemporaryDirectory config;
    {
        // The program checks for updates on its own, at launch when it never
        // did: this installation has just checked, so it asks no feed host.
        UserDefaults defaults(UserDefaults::FileLocation{
            config.file(std::string(AppDelegate::applicationID) + "/defaults.json")});
        defaults.set(DefaultsValue(currentDate()), Updater::lastCheckDefaultsKey);
        ASSERT_TRUE(defaults.synchronize());
    }
    const std::string program = std::string(std::getenv("WENDAR_BIN_DIR")) + "/wendar";
    ChildProcessOptions options;
    options.setEnvironment = {{"XDG_CONFIG_HOME", config.path()}, {"GTK_A11Y", "none"}};
    options.standardOutput = ChildProcessOptions::Stream::null;
    ChildProcess running({program}, options);

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    auto ownerPid = [bus]() -> std::optional<uint32_t> {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
            g_variant_new("(s)", AppDelegate::applicationID), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000,
            nullptr, nullptr);
        if (!reply) {
            return std::nullopt;
        }
        uint32_t pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return pid;
    };
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return ownerPid().has_value(); }, 60s));
    EXPECT_EQ(*ownerPid(), static_cast<uint32_t>(running.pid()));

    // The hand-over waits for the running program's answer, which a loaded
    // machine can hold up for a while: the bound only keeps a hang from lasting.
    ChildProcess second({program}, options);
    auto status = second.waitFor(60s);
    ASSERT_TRUE(status.has_value()) << "the second start kept running";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(running.isRunning());
    EXPECT_EQ(*ownerPid(), static_cast<uint32_t>(running.pid()));
    running.stop();
    g_object_unref(bus);
}

TEST_F(AppDelegateTest, OutsideRequestsFindTheServersTheListShowsBesideAStrayElement) {
    UserDefaults& defaults = UserDefaults::standard();
    const auto previous = defaults.object(SavedServerStore::savedServersKey);
    SavedServer server;
    server.hostname = "handoff.example";
    SavedServer withUser = server;
    withUser.id = UUID::random();
    withUser.username = "alice";
    defaults.set(DefaultsValue::Array{"stray text", withUser.dictionaryRepresentation(),
                                      server.dictionaryRepresentation(), 42},
                 SavedServerStore::savedServersKey);

    const std::vector<SavedServer> servers = ExternalContentHandOff::loadSavedServers();
    EXPECT_EQ(servers, (std::vector<SavedServer>{withUser, server})) << "stored order, strays passed over";
    const auto matched = ExternalContentHandOff::matchingServer(servers, "HANDOFF.example");
    ASSERT_TRUE(matched.has_value());
    EXPECT_EQ(matched->id, server.id);

    if (previous) {
        defaults.set(*previous, SavedServerStore::savedServersKey);
    } else {
        defaults.removeObject(SavedServerStore::savedServersKey);
    }
}
