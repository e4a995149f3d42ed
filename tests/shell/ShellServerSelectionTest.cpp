// The program's road from the "Select Server" window to a browser window: the
// real shell with its real selection window under Xvfb, the services on a
// private bus, the real KestroSSH, sshd on loopback and gnome-keyring.

#include "app/servers/KeyringServerPasswords.h"
#include "app/servers/ServerSelectionWindowController.h"
#include "app/servers/ShellServerSelectionWindow.h"
#include "app/session/BrowserSession.h"
#include "app/content/ServerWebsiteDataStores.h"
#include "app/shell/AppDelegate.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserWindowController.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/support/GnomeKeyringDaemon.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WidgetClick.h"
#include "tests/support/WidgetSnapshot.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;

// Walks the whole path once: the add sheet saves a password server with its password remembered,
// the connect action opens a session and a browser window, and removing the server from a fresh
// list drops its website data.
TEST(ShellServerSelectionTest, AddingAndConnectingAServerOpensItsBrowserWindow) {
    // GTK ends the process when its display goes: the display outlives the test.
    static XvfbDisplay* display = new XvfbDisplay();
    (void)display;
    GnomeKeyringDaemon keyring;
    TemporaryDirectory home; // the user defaults
    ScopedEnvironmentVariable configVariable("XDG_CONFIG_HOME", home.path());
    ScopedEnvironmentVariable accessibility("GTK_A11Y", "none");

    AppDelegate shell("dev.zorvane.WendarSelectionTest" + std::to_string(getpid()));
    ShellServerSelectionWindow* selection = nullptr;
    // The shell owns the window this hook returns; the test keeps only a raw pointer, filled in
    // when the shell asks for the window during activation.
    shell.makeServerSelectionWindowController = [&selection, &shell] {
        auto made = std::make_unique<ShellServerSelectionWindow>(shell.serverSelectionShell(), shell.sessionServices);
        selection = made.get();
        return made;
    };
    ASSERT_TRUE(shell.application()->register_application());
    // A GDBus connection ends the process when it closes unless told otherwise; turning that off
    // keeps the test process alive if its bus goes away.
    g_dbus_connection_set_exit_on_close(g_application_get_dbus_connection(G_APPLICATION(shell.application()->gobj())),
                                        FALSE);
    shell.application()->activate();
    // The hook runs inside activation, so the wait covers both the pointer being set and the
    // window being shown.
    ASSERT_TRUE(waitFor([&] { return selection && selection->controller().window().get_mapped(); }, 10s));
    ServerSelectionWindowController& controller = selection->controller();
    EXPECT_EQ(controller.window().get_application(), shell.application()) << "the window keeps the program running";

    ServerSelectionView& view = controller.serverSelectionView();
    ASSERT_TRUE(click(view.addButton()));
    ServerEditorSheet* sheet = view.editorWindow();
    ASSERT_NE(sheet, nullptr);
    const std::string password = world->sshd().password();
    sheet->hostEntry().set_text(world->alias());
    sheet->displayNameField().set_text("Fixture");
    sheet->authenticationButton(Method::password).set_active(true);
    sheet->rememberPasswordButton().set_active(true);
    sheet->passwordField().set_text(password);
    ASSERT_TRUE(click(sheet->saveButton()));
    // Saving with every field filled adds exactly one server to the list model.
    ASSERT_EQ(view.model().servers().size(), 1u);
    // A copy, because its id is what finds the session and the website data later, after the list
    // has changed.
    const SavedServer server = view.model().servers()[0];
    saveSnapshot(GTK_WIDGET(controller.window().gobj()), "shell-select-server-one");

    // The action goes through the view with no parameter, so the server to connect comes from the
    // view's own state, here its one saved server.
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(view.gobj()), "server.connect", nullptr));
    ASSERT_TRUE(waitFor([&] { return shell.sessions().session(server.id.uuidString()) != nullptr; }));
    std::shared_ptr<BrowserSession> session = shell.sessions().session(server.id.uuidString());
    ASSERT_EQ(shell.browserWindowControllers.size(), 1u);
    EXPECT_EQ(shell.browserWindowControllers[0]->session, session);
    ASSERT_TRUE(waitFor([&] { return !shell.serverSelectionWindowController; }, 10s))
        << "the selection window closes once the browser window is open";

    Gtk::Window* browser = nullptr;
    // Takes the last tab-group window among all of the application's windows; the selection window
    // is of another type and is skipped.
    for (Gtk::Window* window : shell.application()->get_windows()) {
        if (dynamic_cast<BrowserTabGroupWindow*>(window)) {
            browser = window;
        }
    }
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(waitFor([&] { return browser->get_mapped(); }, 10s));
    saveSnapshot(GTK_WIDGET(browser->gobj()), "shell-browser-window");

    const pid_t kestroSSH = session->kestroSSHProcessID();
    ASSERT_GT(kestroSSH, 1) << "the session named no KestroSSH of its own";
    // Loops over a copy, because closing a window can shrink the shell's controller list.
    for (auto& window : std::vector(shell.browserWindowControllers)) {
        window->close();
    }
    waitFor([&] { return shell.browserWindowControllers.empty(); }, 10s);
    session->tearDown(false);
    // Signal 0 sends nothing; kill fails once no process with that id exists.
    EXPECT_TRUE(waitFor([kestroSSH] { return kill(kestroSSH, 0) != 0; }, 15s)) << "KestroSSH still runs";

    // Deleting the saved server from the list lets the shell's website data of it go.
    shell.websiteDataStores->forServer(server.id.uuidString());
    {
        // A second selection window reads the saved servers again; its scope ends before the data
        // stores are checked.
        ShellServerSelectionWindow again(shell.serverSelectionShell(), shell.sessionServices);
        ServerListModel& list = again.controller().serverSelectionView().model();
        ASSERT_EQ(list.servers().size(), 1u);
        list.removeServer(server);
        EXPECT_TRUE(list.servers().empty());
    }
    EXPECT_FALSE(shell.websiteDataStores->hasServer(server.id.uuidString()));
    try {
        // The keyring entry is removed as a courtesy; any failure is ignored.
        blockOn(KeyringServerPasswords().deletePassword(server));
    } catch (...) {
    }
}
