// The "Select Server" window as a user meets it: real widgets under Xvfb, the
// services on a private bus, the real KestroSSH, a throwaway sshd on loopback
// and gnome-keyring's Secret Service. Each screen is saved as a PNG snapshot.

#include "app/servers/AlertSheet.h"
#include "app/servers/KeyringServerPasswords.h"
#include "app/servers/PopoverTooltipHover.h"
#include "app/servers/SavedServerStore.h"
#include "app/servers/ServerSelectionWindowController.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/support/FileContents.h"
#include "tests/support/GnomeKeyringDaemon.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WidgetClick.h"
#include "tests/support/WidgetKeys.h"
#include "tests/support/WidgetSnapshot.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;

namespace {

// Stands in for the application shell: a registry of live sessions.
class RecordingShell : public ServerSelectionShell {
public:
    // A session recorded by openBrowserWindow is handed back for the same server id, so the second
    // pick in AutomaticConnectsWithoutPromptAndALiveSessionIsReused gets the very same session
    // with no new login; an id never opened gives null.
    std::shared_ptr<BrowserSession> liveSession(const std::string& serverID) override {
        auto found = sessionsByServerID.find(serverID);
        return found == sessionsByServerID.end() ? nullptr : found->second;
    }
    // Records the session under its server id, replacing an earlier one for that id, and also
    // appends it to opened in call order. The tests count opened to see how many windows came up,
    // and TearDown walks sessionsByServerID to end each session's KestroSSH.
    void openBrowserWindow(std::shared_ptr<BrowserSession> session) override {
        sessionsByServerID[session->serverID()] = session;
        opened.push_back(session);
    }
    // Ids are kept in the order the controller reports them, duplicates included, so a test can
    // compare the whole vector.
    void savedServerRemoved(const std::string& serverID) override { removedServers.push_back(serverID); }
    // One entry per server id; opened, unlike this map, may hold the same session twice when a
    // live session is reused.
    std::map<std::string, std::shared_ptr<BrowserSession>> sessionsByServerID;
    std::vector<std::string> removedServers;
    std::vector<std::shared_ptr<BrowserSession>> opened;
};

// A pid of zero or less fails at once: kill(0, …) and kill(-1, …) address process groups, not one
// process. Signal 0 only checks that the process can be signalled, so a nonzero return means it is
// gone; the wait gives up after 15 seconds.
bool processEnds(pid_t pid) {
    return pid > 0 && waitFor([pid] { return kill(pid, 0) != 0; }, 15s);
}

// Emits key-pressed straight on the controller instead of going through the display, with keycode
// 0. The result is what the handlers returned: true when one claimed the key, false when none did,
// since handled starts false.
bool pressKey(const Glib::RefPtr<Gtk::EventControllerKey>& controller, guint keyval,
              GdkModifierType state = GdkModifierType(0)) {
    gboolean handled = false;
    g_signal_emit_by_name(controller->gobj(), "key-pressed", keyval, 0u, state, &handled);
    return handled;
}

// The regular files under these folders whose bytes contain the secret.
std::vector<std::string> filesContaining(const std::vector<std::string>& folders, const std::string& secret) {
    namespace fs = std::filesystem;
    // Paths of every matching file, across all folders, in walk order.
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        // The error_code overloads keep a missing or unreadable folder from throwing: the walk of
        // that folder ends at the first error and the next folder is searched.
        std::error_code error;
        // Unreadable subfolders are skipped rather than ending the walk.
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            // Folders, sockets and other entries that are not regular files are skipped without
            // being read.
            if (!it->is_regular_file(error)) {
                continue;
            }
            const std::string contents = fileContents(it->path());
            // The secret counts when it appears as a plain substring anywhere in the contents,
            // text or not.
            if (contents.find(secret) != std::string::npos) {
                found.push_back(it->path().string());
            }
        }
    }
    return found;
}

// The keys that type the text on the keyboard, as xdotool names them, for the
// letters, digits and punctuation of host names.
std::string keysTyping(const std::string& text) {
    // Only these four punctuation marks have names; letters and digits are typed as themselves.
    static const std::map<char, std::string> punctuation = {
        {'-', "minus"}, {'.', "period"}, {'_', "underscore"}, {'@', "at"}};
    std::string keys;
    // Keys are joined by single spaces, for example "a-b.c" gives "a minus b period c".
    for (char c : text) {
        const auto named = punctuation.find(c);
        // The cast to unsigned char keeps std::isalnum defined for bytes above 127, which are
        // negative as plain char.
        keys += (keys.empty() ? "" : " ") +
                (std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : named->second);
    }
    return keys;
}

// What the program writes to standard output and error from its making until
// text() (gtest's capture). A test that leaves before (a failed assertion) gets
// both streams back, and what they took meanwhile is shown: left captured,
// everything the program wrote after, gtest's own lines too, would vanish.
class CapturedLog {
public:
    // Capture starts here, so only output written after construction lands in text().
    CapturedLog() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    // Only when text() was never called, as when a failed assertion leaves the test early; text()
    // ends the capture, so what the program wrote meanwhile is printed to the real standard
    // output.
    ~CapturedLog() {
        if (capturing_) {
            std::cout << text() << std::flush;
        }
    }
    // Copies are deleted: two owners would both try to end the same gtest capture.
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The first call ends both captures and keeps their joined text, standard output first and
    // standard error after it, not interleaved; later calls return the same kept text.
    std::string text() {
        if (capturing_) {
            capturing_ = false;
            text_ = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        }
        return text_;
    }

private:
    bool capturing_ = true;
    std::string text_;
};

// Both helpers turn the dialog's strings into std::string so the tests can compare them with ==
// and search them with find.
std::string heading(AdwMessageDialog* alert) { return adw_message_dialog_get_heading(alert); }
std::string body(AdwMessageDialog* alert) { return adw_message_dialog_get_body(alert); }

class ServerSelectionWindowTest : public ::testing::Test {
protected:
    // The display comes before GTK is set up, and the environment is set before gtk_init so GTK
    // picks the cairo renderer and the x11 backend; overwrite 1 replaces any value already in the
    // environment.
    static void SetUpTestSuite() {
        display = new XvfbDisplay();
        keyring = new GnomeKeyringDaemon();
        setenv("GSK_RENDERER", "cairo", 1);
        setenv("GDK_BACKEND", "x11", 1);
        gtk_init();
        adw_init();
        Gtk::init_gtkmm_internals();
        forgetTooltipHoverOfClosingPopovers(); // as the application's startup does
    }
    // Torn down in the reverse order of setup.
    static void TearDownTestSuite() {
        delete keyring;
        delete display;
    }

    // folder is declared before defaults, so the temporary folder exists before defaults is built
    // on a file inside it; swapping the two members would build defaults on a folder not yet made.
    ServerSelectionWindowTest() : defaults(UserDefaults::FileLocation{folder.file("defaults.json")}) {}

    // The controller goes first, then each recorded session is ended and its KestroSSH must exit.
    // The pid is read before tearDown in case the session forgets it. Keyring items are deleted
    // last for every saved server, both versions of an edited one included, and errors are
    // swallowed so one failure neither fails the test nor stops the rest.
    void TearDown() override {
        controller.reset();
        for (auto& [id, session] : shell.sessionsByServerID) {
            const pid_t pid = session->kestroSSHProcessID();
            session->tearDown(false);
            EXPECT_TRUE(processEnds(pid)) << "KestroSSH " << pid << " still runs";
        }
        for (const auto& server : saved) {
            try {
                blockOn(passwords->deletePassword(server));
            } catch (...) {
            }
        }
    }

    // Saved servers as an earlier run of the application left them.
    SavedServer store(Method method, std::optional<std::string> keyFile = std::nullopt, bool remembers = false,
                      std::optional<std::string> displayName = std::nullopt) {
        // Each call appends to saved and writes the whole list again, so open() later loads the
        // servers in the order they were stored and TearDown knows whose passwords to delete.
        SavedServer server = world->savedServer(method, std::move(keyFile));
        server.authentication.remembersPassword = remembers;
        server.displayName = std::move(displayName);
        saved.push_back(server);
        SavedServerStore(defaults).saveServers(saved);
        return server;
    }

    // Each call builds a new controller, as the shell would make a new window. The shell provider
    // holds only a weak pointer to testAlive, which the fixture alone owns; once the fixture is
    // gone it returns null instead of a dangling shell.
    void open() {
        // A login that a failed test left under way ends with no shell (its
        // session torn down) once the test is gone, not in a later test's memory.
        controller = ServerSelectionWindowController::create(
            defaults, passwords,
            [this, alive = std::weak_ptr<bool>(testAlive)]() -> ServerSelectionShell* {
                return alive.expired() ? nullptr : &shell;
            },
            SessionServices{});
        controller->presentServerSelection();
        // Waits up to 10 seconds for the window to be mapped; a failed ASSERT here only returns
        // from open(), and the test goes on.
        ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(GTK_WIDGET(controller->window().gobj())); }, 10s));
    }
    ServerSelectionView& view() { return controller->serverSelectionView(); }
    // Fails when the action cannot be activated, for example when no widget up the tree offers
    // server.connect.
    void connect() { ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(view().gobj()), "server.connect", nullptr)); }
    // A window that is hidden, not only destroyed, counts as closed.
    bool windowClosed() { return !controller->window().get_visible(); }

    // The next alert after `previous`.
    AdwMessageDialog* waitForAlert(AdwMessageDialog* previous = nullptr) {
        // Waits until an alert other than previous has been presented; on a timeout the same
        // alert, or none, is still there and null is returned.
        waitFor([&] { return AlertSheet::lastPresented() && AlertSheet::lastPresented() != previous; });
        return AlertSheet::lastPresented() != previous ? AlertSheet::lastPresented() : nullptr;
    }
    PasswordPromptSheet* waitForPasswordSheet() {
        // Null when no prompt appears before the wait gives up.
        waitFor([&] { return controller->passwordPromptWindow() != nullptr; });
        return controller->passwordPromptWindow();
    }

    TemporaryDirectory folder;
    UserDefaults defaults;
    // Shared with the controller, so the fixture writes and deletes items through the same object
    // the window uses.
    std::shared_ptr<KeyringServerPasswords> passwords = std::make_shared<KeyringServerPasswords>();
    RecordingShell shell;
    // The fixture holds the only strong reference: when the fixture is destroyed, the weak pointer
    // open() hands out expires.
    std::shared_ptr<bool> testAlive = std::make_shared<bool>(true);
    std::shared_ptr<ServerSelectionWindowController> controller;
    // Every saved server, in the order written to defaults; TearDown deletes their keyring items.
    std::vector<SavedServer> saved;

    static XvfbDisplay* display;
    static GnomeKeyringDaemon* keyring;
};

XvfbDisplay* ServerSelectionWindowTest::display = nullptr;
GnomeKeyringDaemon* ServerSelectionWindowTest::keyring = nullptr;

TEST_F(ServerSelectionWindowTest, AddAPasswordServerThatRemembersAndConnect) {
    open();
    EXPECT_EQ(controller->window().get_title().raw(), "Select Server");
    EXPECT_FALSE(controller->window().get_resizable());
    EXPECT_TRUE(view().emptyStateLabel().get_visible());
    EXPECT_FALSE(view().editButton().get_sensitive());
    // Holds when either the action cannot run or it starts no session: with no server there is
    // nothing to connect to.
    EXPECT_FALSE(gtk_widget_activate_action(GTK_WIDGET(view().gobj()), "server.connect", nullptr) &&
                 controller->flow().currentSession());
    // The window opens with the keyboard on Add, and shows it there (once the
    // window has placed its focus, after it is shown).
    waitFor([&] { return view().addButton().has_focus() && controller->window().get_focus_visible(); });
    EXPECT_TRUE(view().addButton().has_focus());
    EXPECT_TRUE(controller->window().get_focus_visible()) << "Add has the focus but shows no focus ring";
    saveSnapshot(GTK_WIDGET(controller->window().gobj()), "select-server-empty");
    // Return is claimed even with no row, so it reaches no other handler.
    EXPECT_TRUE(pressKey(view().keyController(), GDK_KEY_Return)) << "Return without a row does nothing";

    ASSERT_TRUE(click(view().addButton()));
    ServerEditorSheet* sheet = view().editorWindow();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->get_title().raw(), "Add Server");
    EXPECT_FALSE(sheet->saveButton().get_sensitive());
    saveSnapshot(GTK_WIDGET(sheet->gobj()), "editor-add");

    const std::string password = world->sshd().password();
    // The host is typed with spaces around it; the saved hostname is checked below without them.
    sheet->hostEntry().set_text("  " + world->alias() + " ");
    sheet->displayNameField().set_text("Fixture");
    sheet->authenticationButton(Method::password).set_active(true);
    // Without remembering, the sheet shows the explanation and hides the password field.
    EXPECT_TRUE(sheet->passwordInfoLabel().get_visible());
    EXPECT_FALSE(sheet->passwordField().get_visible());
    saveSnapshot(GTK_WIDGET(sheet->gobj()), "editor-password-not-remembered");
    sheet->rememberPasswordButton().set_active(true);
    EXPECT_TRUE(sheet->passwordField().get_visible());
    sheet->passwordField().set_text(password);
    saveSnapshot(GTK_WIDGET(sheet->gobj()), "editor-password");
    ASSERT_TRUE(click(sheet->saveButton()));
    EXPECT_EQ(view().editorWindow(), nullptr) << "Save ends the sheet";

    ASSERT_EQ(view().model().servers().size(), 1u);
    const SavedServer server = view().model().servers()[0];
    saved.push_back(server);
    EXPECT_EQ(server.hostname, world->alias());
    EXPECT_TRUE(server.authentication.remembersPassword);
    // The keyring is written in the background: the lookup must wait until the list's writes are
    // done.
    ASSERT_TRUE(waitFor([&] { return view().model().pendingKeyringWrites() == 0; }));
    // The item's service is the fixed prefix plus the server's id, and its account is the host
    // name, since the server has no user name.
    EXPECT_EQ(GnomeKeyringDaemon::lookup("dev.zorvane.savedserver." + server.id.uuidString(), world->alias()), password);
    EXPECT_EQ(existingFileContents(defaults.filePath()).find(password), std::string::npos)
        << "no password in a file";
    EXPECT_FALSE(view().emptyStateLabel().get_visible());
    EXPECT_TRUE(view().editButton().get_sensitive());
    saveSnapshot(GTK_WIDGET(controller->window().gobj()), "select-server-one");

    // Capture starts right before connect, so the log holds what the session and KestroSSH print
    // during the login.
    CapturedLog captured;
    connect();
    // The login may finish before the overlay is seen, so either the overlay or an opened window
    // ends the wait.
    ASSERT_TRUE(waitFor([&] { return controller->progressOverlayView() || !shell.opened.empty(); }));
    if (controller->progressOverlayView()) {
        EXPECT_EQ(controller->connectionStatusLabel()->get_text().raw(), "Connecting to Fixture...");
        // The login may end, and the window with it, while drawing settles: then
        // the snapshot leaves a note instead of a picture.
        saveSnapshot(GTK_WIDGET(controller->window().gobj()), "select-server-connecting");
    }
    ASSERT_TRUE(waitFor([&] { return !shell.opened.empty(); }));
    // Ending the capture here lets gtest's own output for the checks below reach the terminal.
    const std::string log = captured.text();
    EXPECT_EQ(shell.opened[0]->serverID(), server.id.uuidString());
    EXPECT_TRUE(windowClosed());
    EXPECT_EQ(controller->passwordPromptWindow(), nullptr) << "no prompt for a remembered password";
    EXPECT_NE(log.find("SSH Session " + server.id.uuidString()), std::string::npos) << log;

    // The keyring alone holds the password: no log line, no file, and not the
    // logged-in session either.
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(world->serviceLog().find(password), std::string::npos) << "the services' and KestroSSH's output";
    EXPECT_EQ(filesContaining({world->homeFolder(), folder.path(), getenv("XDG_CONFIG_HOME")}, password),
              std::vector<std::string>{});
    // The session keeps no copy of the password after the login.
    EXPECT_FALSE(shell.opened[0]->credentialPassword().has_value());
}

TEST_F(ServerSelectionWindowTest, AutomaticConnectsWithoutPromptAndALiveSessionIsReused) {
    const SavedServer server = store(Method::automatic);
    open();
    // The first row is selected when the window opens, so Return has a server to connect.
    ASSERT_EQ(view().selectedRow(), 0u);
    EXPECT_TRUE(pressKey(view().keyController(), GDK_KEY_Return));
    ASSERT_TRUE(waitFor([&] { return !shell.opened.empty() || AlertSheet::lastPresented(); }));
    // On failure, the message shows the body of any alert that came up instead of a window.
    ASSERT_EQ(shell.opened.size(), 1u) << (AlertSheet::lastPresented() ? body(AlertSheet::lastPresented()) : "");
    EXPECT_EQ(controller->passwordPromptWindow(), nullptr);
    EXPECT_TRUE(windowClosed());

    open(); // the shell makes a new window for the next pick
    // Keypad Enter connects just as Return does.
    EXPECT_TRUE(pressKey(view().keyController(), GDK_KEY_KP_Enter));
    ASSERT_TRUE(waitFor([&] { return shell.opened.size() == 2; }));
    EXPECT_EQ(shell.opened[1], shell.opened[0]) << "the live session serves the new window without a login";
    EXPECT_TRUE(windowClosed());
}

TEST_F(ServerSelectionWindowTest, MissingKeyFileIsReportedAndNoSessionStarts) {
    // The display name "Lab" is what the alert's body names, not the host.
    store(Method::keyFile, "~/.ssh/wendar-no-such-key", false, "Lab");
    open();
    connect();
    AdwMessageDialog* alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(heading(alert), "Private Key Not Found");
    EXPECT_EQ(body(alert), "Wendar could not find the private key specified for Lab. Update the server "
                           "configuration and try again.");
    saveSnapshot(GTK_WIDGET(alert), "alert-private-key-not-found");
    // After OK, no session is left and the window stays open for another choice.
    adw_message_dialog_response(alert, "ok");
    EXPECT_FALSE(controller->flow().currentSession());
    EXPECT_FALSE(windowClosed());
}

TEST_F(ServerSelectionWindowTest, RememberedPasswordMissingFromTheKeyringIsAskedForAndStored) {
    // The server remembers its password, but nothing is saved in the keyring, so connecting must
    // ask.
    const SavedServer server = store(Method::password, std::nullopt, true);
    open();
    connect();
    PasswordPromptSheet* sheet = waitForPasswordSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->get_title().raw(), "Password Required");
    EXPECT_EQ(sheet->infoLabel().get_text().raw(), "The saved password for " + world->alias() +
                                                 " is no longer available. Enter it again to continue.");
    // Remember starts on because the server remembers its password.
    EXPECT_TRUE(sheet->rememberButton().get_active());
    EXPECT_FALSE(sheet->connectButton().get_sensitive());
    sheet->passwordField().set_text(" \n");
    EXPECT_FALSE(sheet->connectButton().get_sensitive()) << "blanks are no password";
    sheet->passwordField().set_text(world->sshd().password());
    EXPECT_TRUE(sheet->connectButton().get_sensitive());
    saveSnapshot(GTK_WIDGET(sheet->gobj()), "password-required");
    ASSERT_TRUE(click(sheet->connectButton()));
    ASSERT_TRUE(waitFor([&] { return !shell.opened.empty() || AlertSheet::lastPresented(); }));
    ASSERT_EQ(shell.opened.size(), 1u);
    // The typed password is written to the keyring in the background; the lookup waits for it.
    ASSERT_TRUE(waitFor([&] { return view().model().pendingKeyringWrites() == 0; }));
    EXPECT_EQ(GnomeKeyringDaemon::lookup("dev.zorvane.savedserver." + server.id.uuidString(), world->alias()),
              world->sshd().password());
}

// A server that remembers its password, its host edited in the sheet by keys
// alone: the sheet shows the password masked, and after Save the connection
// uses it, with no "Password Required". The keyring item is found by the host
// name (the server has no user name): the edit takes it to the new name.
TEST_F(ServerSelectionWindowTest, AnEditedHostKeepsTheRememberedPasswordForTheConnection) {
    // The stored host name is not the one the sshd answers to; only after the edit does the
    // connection reach it.
    SavedServer server = world->savedServer(Method::password);
    server.hostname = "retired-" + world->alias();
    server.authentication.remembersPassword = true;
    saved.push_back(server);
    SavedServerStore(defaults).saveServers(saved);
    const std::string password = world->sshd().password();
    const std::string service = "dev.zorvane.savedserver." + server.id.uuidString();
    // Saved before the window opens, under the old host name as the account, so the sheet can show
    // the mask.
    blockOn(passwords->savePassword(password, server));
    open();
    Gtk::Window& window = controller->window();

    // The list has the keyboard on the server's row; Tab goes on to Edit, Space presses it.
    ASSERT_TRUE(waitFor([&] { return window.get_focus() && window.get_focus()->is_ancestor(view().tableView()); }))
        << "the list does not have the keyboard";
    // At most six Tabs, each waited on for two seconds, before the test fails.
    for (int presses = 0; !view().editButton().has_focus(); presses++) {
        ASSERT_LT(presses, 6) << "Tab never reached Edit Selected Server";
        typeOnKeyboard(window, "Tab");
        waitFor([&] { return view().editButton().has_focus(); }, 2s);
    }
    typeOnKeyboard(window, "space");
    ASSERT_TRUE(waitFor([&] { return view().editorWindow() != nullptr; }, 10s));
    ServerEditorSheet& sheet = *view().editorWindow();
    // The entry's delegate is the text widget inside it that actually takes the keyboard focus.
    GtkWidget* hostText = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(sheet.hostEntry().gobj())));
    ASSERT_TRUE(waitFor([&] { return sheet.is_active() && gtk_widget_has_focus(hostText); }, 10s))
        << "the sheet opened without the keyboard in its host field";
    // The mask is eight stars whatever the stored password's length.
    ASSERT_TRUE(waitFor([&] { return std::string(sheet.passwordField().get_text()) == "********"; }))
        << "the sheet does not show the stored password";

    // ctrl+a selects the old host so the typed name replaces it.
    typeOnKeyboard(sheet, "ctrl+a " + keysTyping(world->alias()));
    ASSERT_TRUE(waitFor([&] { return std::string(sheet.hostEntry().get_text()) == world->alias(); }, 10s))
        << sheet.hostEntry().get_text();
    saveSnapshot(sheet, "editor-host-edited");
    typeOnKeyboard(sheet, "Return");
    ASSERT_TRUE(waitFor([&] { return view().editorWindow() == nullptr; }, 10s)) << "Return did not save";
    ASSERT_EQ(view().model().servers().size(), 1u);
    const SavedServer edited = view().model().servers()[0];
    // Both versions go into saved so TearDown deletes the item under either account.
    saved.push_back(edited);
    EXPECT_EQ(edited.hostname, world->alias());
    EXPECT_EQ(edited.id, server.id);
    saveSnapshot(window, "select-server-host-edited");

    // Back on the row, Return connects.
    ASSERT_TRUE(waitFor([&] { return window.get_focus() && window.get_focus()->is_ancestor(view().tableView()); }))
        << "the keyboard did not come back to the list";
    typeOnKeyboard(window, "Return");
    ASSERT_TRUE(waitFor([&] {
        return !shell.opened.empty() || controller->passwordPromptWindow() || AlertSheet::lastPresented();
    }));
    // A prompt here is a failure: it is snapshotted and cancelled so the test does not hang on it.
    if (PasswordPromptSheet* prompt = controller->passwordPromptWindow()) {
        saveSnapshot(*prompt, "password-required-after-host-edit");
        ADD_FAILURE() << prompt->get_title() << ": " << prompt->infoLabel().get_text();
        click(prompt->cancelButton());
    }
    ASSERT_EQ(shell.opened.size(), 1u) << (AlertSheet::lastPresented() ? body(AlertSheet::lastPresented()) : "");
    EXPECT_EQ(shell.opened[0]->serverID(), server.id.uuidString());
    EXPECT_EQ(GnomeKeyringDaemon::lookup(service, world->alias()), password);
    // An empty string is what the lookup gives when no item exists.
    EXPECT_EQ(GnomeKeyringDaemon::lookup(service, server.hostname), "") << "the item stayed under the old host too";
}

TEST_F(ServerSelectionWindowTest, UnrememberedPasswordIsAskedEveryTimeAndAFailedLoginIsReported) {
    store(Method::password);
    open();
    connect();
    PasswordPromptSheet* sheet = waitForPasswordSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->get_title().raw(), "Enter the password for " + world->alias());
    EXPECT_EQ(sheet->infoLabel().get_text().raw(), "Wendar needs the SSH password for " + world->alias() + " to continue.");
    EXPECT_FALSE(sheet->rememberButton().get_active());
    saveSnapshot(GTK_WIDGET(sheet->gobj()), "password-prompt");
    sheet->passwordField().set_text("not the password");
    // Capture starts before the click so KestroSSH's output from the failed login is in the log.
    CapturedLog captured;
    ASSERT_TRUE(click(sheet->connectButton()));

    ASSERT_TRUE(waitFor([&] { return controller->flow().currentSession() != nullptr; }));
    // The pid is read while the failed session is still current, to check later that it ends.
    const pid_t failedClient = controller->flow().currentSession()->kestroSSHProcessID();
    AdwMessageDialog* alert = waitForAlert();
    const std::string log = captured.text();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(heading(alert), "Connection Failed");
    // rfind at position 0 is a starts-with check; the rest of the body comes from the failed
    // login.
    EXPECT_EQ(body(alert).rfind("Failed to connect to " + world->alias() + ": ", 0), 0u) << body(alert);
    EXPECT_EQ(body(alert).find("not the password"), std::string::npos);
    EXPECT_EQ(log.find("not the password"), std::string::npos) << "a typed secret is never logged";
    EXPECT_EQ(controller->progressOverlayView(), nullptr);
    saveSnapshot(GTK_WIDGET(alert), "alert-connection-failed");
    EXPECT_TRUE(processEnds(failedClient)) << "the session of a failed login is torn down";
    EXPECT_TRUE(view().model().transientPasswords().empty()) << "a typed password serves one attempt";
    EXPECT_FALSE(controller->flow().currentSession()->credentialPassword().has_value())
        << "nor does the session keep it";
    adw_message_dialog_response(alert, "ok");

    connect();
    sheet = waitForPasswordSheet();
    ASSERT_NE(sheet, nullptr) << "asked again at the next attempt";
    ASSERT_TRUE(click(sheet->cancelButton()));
    EXPECT_EQ(controller->passwordPromptWindow(), nullptr);
    // Gives a window that would close a chance to do so before it is checked.
    idleFor(200ms); // the window stays
    EXPECT_FALSE(windowClosed()) << "a cancelled prompt leaves the window open";
    EXPECT_TRUE(shell.opened.empty());
}

TEST_F(ServerSelectionWindowTest, EncryptedKeyAsksForItsPassphraseAndAgainWhenWrong) {
    store(Method::keyFile, "~/.ssh/" + world->encryptedKeyName(), false, "Right");
    open();
    connect();
    ASSERT_TRUE(waitFor([&] { return controller->passphraseField() != nullptr; }));
    // The passphrase alert is the last one presented once its field exists.
    AdwMessageDialog* alert = AlertSheet::lastPresented();
    EXPECT_EQ(heading(alert), "Enter the passphrase");
    EXPECT_EQ(body(alert), "The private key is encrypted. Enter the passphrase to continue.\n\n(Tip: you may want "
                           "to 'ssh-add' this key so that you don't have to do this every time.)");
    saveSnapshot(GTK_WIDGET(alert), "passphrase");
    controller->passphraseField()->set_text(world->sshd().keyPassphrase());
    adw_message_dialog_response(alert, "unlock");
    // Either the window opens or another alert, such as a second passphrase request, follows.
    ASSERT_TRUE(waitFor([&] { return !shell.opened.empty() || AlertSheet::lastPresented() != alert; }));
    ASSERT_EQ(shell.opened.size(), 1u);
    EXPECT_TRUE(!AlertSheet::lastPresented() || AlertSheet::lastPresented() == alert) << "asked once";
    EXPECT_FALSE(shell.opened[0]->credentialPassword().has_value()) << "the passphrase is not kept after the login";

    // A second server on the same key; every answer is wrong.
    shell.sessionsByServerID.clear();
    for (auto& session : shell.opened) {
        session->tearDown(false);
    }
    shell.opened.clear();
    store(Method::keyFile, "~/.ssh/" + world->encryptedKeyName(), false, "Wrong");
    open();
    // Rows follow the store order, so index 1 is the second server.
    view().selectRow(1); // "Right", "Wrong"
    connect();
    int asked = 0;
    AdwMessageDialog* last = nullptr;
    // Each new passphrase alert gets a wrong answer; the loop stops at the first alert of another
    // kind, or when none comes in time.
    while (waitFor([&] { return AlertSheet::lastPresented() && AlertSheet::lastPresented() != last; })) {
        last = AlertSheet::lastPresented();
        if (heading(last) != "Enter the passphrase") {
            break;
        }
        ++asked;
        controller->passphraseField()->set_text("wrong passphrase");
        adw_message_dialog_response(last, "unlock");
    }
    // Three wrong passphrases, then the login gives up.
    EXPECT_EQ(asked, 3);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(heading(last), "Connection Failed");
    EXPECT_TRUE(shell.opened.empty());
}

TEST_F(ServerSelectionWindowTest, APassphraseAlertThatGoesAwayUnansweredEndsTheLoginAttempt) {
    // The alert is destroyed without any button (as when it goes with its
    // window): the login hears "no passphrase" and ends instead of waiting.
    store(Method::keyFile, "~/.ssh/" + world->encryptedKeyName(), false, "Gone");
    open();
    connect();
    int asked = 0;
    AdwMessageDialog* last = nullptr;
    while (waitFor([&] { return AlertSheet::lastPresented() && AlertSheet::lastPresented() != last; })) {
        last = AlertSheet::lastPresented();
        if (heading(last) != "Enter the passphrase") {
            break;
        }
        ++asked;
        ASSERT_NE(controller->passphraseField(), nullptr);
        controller->passphraseField()->set_text("typed, never sent");
        if (asked == 1) {
            saveSnapshot(GTK_WIDGET(last), "passphrase-typed");
        }
        // The alert goes without a response, as when its window is destroyed.
        gtk_window_destroy(GTK_WINDOW(last));
        EXPECT_EQ(controller->passphraseField(), nullptr) << "the alert's field is forgotten with it";
    }
    // At least one passphrase alert must have come before the failure.
    EXPECT_GE(asked, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(heading(last), "Connection Failed");
    saveSnapshot(GTK_WIDGET(last), "passphrase-gone-connection-failed");
    EXPECT_TRUE(shell.opened.empty());
}

TEST_F(ServerSelectionWindowTest, CancelDuringTheLoginEndsTheSessionButClosingTheWindowDoesNot) {
    // The login waits for the key's passphrase while the user gives up or
    // closes the window; then the passphrase comes and the login succeeds.
    enum class Leave { overlayCancel, escape, controlPeriod, closeButton };
    const struct {
        Leave leave;
        bool browserWindowOpens;
    } cases[] = {
        {Leave::overlayCancel, false},
        {Leave::escape, false},
        {Leave::controlPeriod, false},
        {Leave::closeButton, true},
    };
    // One server serves every case; each case opens a fresh window on it.
    store(Method::keyFile, "~/.ssh/" + world->encryptedKeyName());
    for (const auto& c : cases) {
        // The trace shows which way of leaving failed, by its number.
        SCOPED_TRACE(int(c.leave));
        open();
        connect();
        ASSERT_TRUE(waitFor([&] { return controller->passphraseField() != nullptr; }));
        AdwMessageDialog* alert = AlertSheet::lastPresented();
        // The overlay is up while the login waits for the passphrase.
        ASSERT_TRUE(controller->progressOverlayView());
        if (c.leave == Leave::overlayCancel) {
            saveSnapshot(GTK_WIDGET(controller->window().gobj()), "select-server-connecting-passphrase");
        }
        // Kept so the close-button case can check that the opened window got this very session.
        const std::shared_ptr<BrowserSession> session = controller->flow().currentSession();
        const pid_t client = session->kestroSSHProcessID();
        // A pid of 0 or 1 would not be a KestroSSH of this session's own.
        ASSERT_GT(client, 1) << "the session named no KestroSSH of its own";
        switch (c.leave) {
        case Leave::overlayCancel:
            EXPECT_TRUE(click(*controller->overlayCancelButton()));
            break;
        case Leave::escape:
            EXPECT_TRUE(pressKey(controller->keyController(), GDK_KEY_Escape));
            break;
        case Leave::controlPeriod:
            EXPECT_TRUE(pressKey(controller->keyController(), GDK_KEY_period, GDK_CONTROL_MASK));
            break;
        case Leave::closeButton:
            controller->window().close();
            break;
        }
        EXPECT_TRUE(windowClosed());
        // Every way out but the close button cancels the attempt.
        EXPECT_EQ(controller->flow().isCancelled(), !c.browserWindowOpens);
        EXPECT_EQ(controller->progressOverlayView(), nullptr);
        // The passphrase is answered only after the user has left.
        controller->passphraseField()->set_text(world->sshd().keyPassphrase());
        adw_message_dialog_response(alert, "unlock");
        // The close-button case is last in the table: the other cases expect opened to stay empty,
        // and this one expects its session at index 0.
        if (c.browserWindowOpens) {
            ASSERT_TRUE(waitFor([&] { return !shell.opened.empty(); }));
            EXPECT_EQ(shell.opened[0], session);
            EXPECT_EQ(kill(client, 0), 0) << "the session of the open browser window lives";
        } else {
            EXPECT_TRUE(processEnds(client)) << "a cancelled attempt leaves no KestroSSH behind";
            EXPECT_TRUE(shell.opened.empty()) << "no browser window for a cancelled attempt";
            // Called after the attempt is already cancelled; it must change nothing.
            controller->cancelConnection(); // a second cancel does nothing
        }
    }
}

TEST_F(ServerSelectionWindowTest, EditShowsTheStoredPasswordMaskAndRemoveDeletesEverything) {
    const SavedServer server = store(Method::password, std::nullopt, true);
    // Saved before the window opens so the editor finds an item and shows the mask.
    blockOn(passwords->savePassword("stored secret", server));
    open();
    ASSERT_TRUE(click(view().editButton()));
    ServerEditorSheet* sheet = view().editorWindow();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->get_title().raw(), "Edit Server");
    EXPECT_TRUE(waitFor([&] { return std::string(sheet->passwordField().get_text()) == "********"; }))
        << "the mask shows once the keyring has answered";
    // No assertion on the wait: the check below reports a missing host.
    waitFor([&] { return !sheet->model().suggestedHosts().empty(); }, 5s);
    const auto& hosts = sheet->model().suggestedHosts();
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), world->alias()), hosts.end())
        << "the edited server's own Host line is offered";
    saveSnapshot(GTK_WIDGET(sheet->gobj()), "editor-edit");
    sheet->authenticationButton(Method::keyFile).set_active(true);
    // With key file chosen and no path yet, Save stays off.
    EXPECT_FALSE(sheet->saveButton().get_sensitive()) << "a key file needs a path";
    ASSERT_TRUE(click(sheet->chooseKeyButton()));
    ASSERT_TRUE(sheet->keyChooser());
    const std::string keyPath = world->homeFolder() + "/.ssh/" + world->plainKeyName();
    sheet->keyChooser()->set_file(Gio::File::create_for_path(keyPath));
    // The chooser loads the folder first; the response is sent only once it holds the file, or
    // after ten seconds.
    waitFor([&] { return sheet->keyChooser()->get_file() != nullptr; }, 10s); // the folder loads first
    // Accepting the chooser as its OK button would, without a real click.
    g_signal_emit_by_name(sheet->keyChooser()->gobj(), "response", GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(sheet->keyPathField().get_text().raw(), keyPath) << "the chosen file fills the field";
    EXPECT_FALSE(sheet->keyChooser()->get_visible());
    saveSnapshot(GTK_WIDGET(sheet->gobj()), "editor-key-file");
    ASSERT_TRUE(click(sheet->saveButton()));
    EXPECT_EQ(view().model().servers()[0].authentication.method, Method::keyFile);
    ASSERT_TRUE(waitFor([&] { return view().model().pendingKeyringWrites() == 0; }));
    // Switching to key file deletes the item once the background writes finish.
    EXPECT_EQ(GnomeKeyringDaemon::lookup("dev.zorvane.savedserver." + server.id.uuidString(), world->alias()), "")
        << "leaving password login deletes the keyring item";

    // A new item is stored so the deletion below has one to remove.
    blockOn(passwords->savePassword("again", view().model().servers()[0]));
    EXPECT_TRUE(pressKey(view().keyController(), GDK_KEY_Delete));
    AdwMessageDialog* alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(heading(alert), "Delete \"" + world->alias() + "\"?");
    EXPECT_EQ(body(alert), "Deleting this server will remove its local history and caches. This cannot be undone.");
    saveSnapshot(GTK_WIDGET(alert), "alert-delete");
    // Return answers the default button: that must be Cancel, never Delete.
    g_signal_emit_by_name(alert, "activate-default");
    ASSERT_TRUE(waitFor([&] { return AlertSheet::lastPresented() == nullptr; }, 5s)) << "Return closes the alert";
    EXPECT_EQ(view().model().servers().size(), 1u) << "Return keeps the server";
    EXPECT_EQ(SavedServerStore(defaults).loadServers().size(), 1u);
    EXPECT_EQ(GnomeKeyringDaemon::lookup("dev.zorvane.savedserver." + server.id.uuidString(), world->alias()), "again");
    EXPECT_TRUE(shell.removedServers.empty());

    EXPECT_TRUE(pressKey(view().keyController(), GDK_KEY_Delete));
    alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    // Answering Delete removes the server at once; its keyring item goes in the background.
    adw_message_dialog_response(alert, "delete");
    EXPECT_TRUE(view().model().servers().empty());
    ASSERT_TRUE(waitFor([&] { return view().model().pendingKeyringWrites() == 0; }));
    EXPECT_TRUE(view().emptyStateLabel().get_visible());
    EXPECT_EQ(GnomeKeyringDaemon::lookup("dev.zorvane.savedserver." + server.id.uuidString(), world->alias()), "");
    EXPECT_EQ(SavedServerStore(defaults).loadServers().size(), 0u);
    // The shell hears of it, and lets the server's website data go.
    EXPECT_EQ(shell.removedServers, std::vector<std::string>{server.id.uuidString()});
}

} // namespace
