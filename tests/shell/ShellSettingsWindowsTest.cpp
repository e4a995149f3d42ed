// The "Settings" and "New Backend App" windows as a user meets them: real
// widgets under Xvfb, the settings in a throwaway config folder, projects made
// in a throwaway folder. Each screen is saved as a PNG snapshot.

#include "app/session/BackendRepositorySettings.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ApplicationResources.h"
#include "app/shell/BackendRepositoriesWindowController.h"
#include "app/shell/FileManagerActions.h"
#include "app/shell/NewBackendProjectWindowController.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/RecordingFileManager.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WidgetClick.h"
#include "tests/window/GtkTestSupport.h"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

using namespace wendar;
using namespace wendar::test;
namespace fs = std::filesystem;

namespace {

// HOME, the config folder and the documents folder of the whole program live in
// one throwaway folder, set before the settings or GLib read them.
struct ShellEnvironment {
    // The accessibility bus is a function-local static, so only the first ShellEnvironment creates
    // it, and it exists before initGtk starts the toolkit in the body. All members, including the
    // two environment variables, are set up before the body runs.
    ShellEnvironment() {
        static PrivateAccessibilityBus accessibilityBus; // before the toolkit starts
        fs::create_directories(documents());
        fs::create_directories(folder.path() + "/config");
        // The user-dirs file points GLib's documents folder at home/Documents inside the throwaway
        // folder, written as an absolute quoted path. The New Backend tests then expect exactly
        // this path as the default location.
        std::ofstream(folder.path() + "/config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << documents() << "\"\n";
        initGtk();
    }
    // Both paths derive from the throwaway folder: with a folder of /tmp/x, home() is /tmp/x/home
    // and documents() is /tmp/x/home/Documents.
    std::string documents() const { return folder.path() + "/home/Documents"; }
    std::string home() const { return folder.path() + "/home"; }
    // Members are initialised in declaration order, so folder must stay above the two variables
    // that read folder.path() in their initialisers.
    TemporaryDirectory folder;
    ScopedEnvironmentVariable homeVariable{"HOME", folder.path() + "/home"};
    ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", folder.path() + "/config"};
};

// The environment is built by the first call and never deleted, so the folder, HOME and
// XDG_CONFIG_HOME stay in place until the process ends; no destructor runs at static teardown.
// Every fixture and test calls this first so the settings read the throwaway config.
ShellEnvironment& environment() {
    static ShellEnvironment* shared = new ShellEnvironment();
    return *shared;
}

// Reads what the settings have stored, which can differ from what the rows show; the tests compare
// the two.
std::vector<std::string> storedList() {
    auto& settings = BackendRepositorySettings::shared();
    return settings.storedRepositoryStrings();
}

// Reads rows from index 0 upward and stops at the first index where rowField returns null, so an
// empty table gives an empty vector.
std::vector<std::string> rowTexts(BackendRepositoriesViewController& view) {
    std::vector<std::string> texts;
    for (int row = 0; Gtk::Entry* field = view.rowField(row); row++) {
        texts.push_back(field->get_text());
    }
    return texts;
}

// Types into a row and ends the edit with Return.
void editRow(BackendRepositoriesViewController& view, int row, const std::string& text) {
    Gtk::Entry* field = view.rowField(row);
    ASSERT_NE(field, nullptr);
    // Setting the text alone does not end the edit; emitting "activate" acts as Return, which is
    // what makes the view store the row. If the field is null, ASSERT_NE returns only from this
    // helper, not from the test.
    field->set_text(text);
    g_signal_emit_by_name(field->gobj(), "activate");
}

// The default remote address, which the tests expect as the single row and stored entry after a
// reset.
const std::string remote = BackendRepositorySettings::defaultRemoteRepositoryAddress;

class SettingsWindowTest : public ::testing::Test {
protected:
    // Each test starts from the same state whatever ran before it: the shared environment exists,
    // local backends are off and the default list is restored, giving one remote row.
    void SetUp() override {
        environment();
        BackendRepositorySettings::shared().setLocalBackendsEnabled(false);
        BackendRepositorySettings::shared().restoreDefaultRepositories();
    }
    // Waits until the window is mapped so that clicks and snapshots act on a shown window; the
    // result of waitFor is not checked here.
    std::unique_ptr<BackendRepositoriesWindowController> open() {
        auto controller = std::make_unique<BackendRepositoriesWindowController>();
        controller->show();
        waitFor([&] { return controller->window().get_mapped(); });
        return controller;
    }
};

TEST_F(SettingsWindowTest, AddEditAndRemoveAreStoredAtOnce) {
    auto controller = open();
    auto& view = controller->repositoriesViewController();
    EXPECT_EQ(rowTexts(view), std::vector<std::string>{remote});
    EXPECT_FALSE(view.removeButton.get_sensitive());
    saveSnapshot(controller->window(), "settings-window");

    // A second copy of the default shows, but is stored once.
    click(view.addButton);
    EXPECT_EQ(rowTexts(view), (std::vector<std::string>{remote, remote}));
    EXPECT_EQ(storedList(), std::vector<std::string>{remote});
    EXPECT_TRUE(view.removeButton.get_sensitive());

    // Typed as the user likes; stored normalised.
    editRow(view, 1, "  ~/my-backends ");
    EXPECT_EQ(rowTexts(view)[1], "  ~/my-backends ");
    EXPECT_EQ(storedList(), (std::vector<std::string>{remote, "file://" + environment().home() + "/my-backends"}));
    saveSnapshot(controller->window(), "settings-window-edited");

    // Blank: the row stays, the entry leaves the stored list.
    editRow(view, 1, "");
    EXPECT_EQ(rowTexts(view), (std::vector<std::string>{remote, ""}));
    EXPECT_EQ(storedList(), std::vector<std::string>{remote});

    // Removing the selected last row selects the new last row.
    view.tableView.select_row(*view.tableView.get_row_at_index(1));
    click(view.removeButton);
    EXPECT_EQ(rowTexts(view), std::vector<std::string>{remote});
    ASSERT_NE(view.tableView.get_selected_row(), nullptr);
    EXPECT_EQ(view.tableView.get_selected_row()->get_index(), 0);

    // Removing the only row leaves an empty table and an empty stored list.
    click(view.removeButton);
    EXPECT_TRUE(rowTexts(view).empty());
    EXPECT_TRUE(storedList().empty());
    EXPECT_FALSE(view.removeButton.get_sensitive());

    // "Remove" without a selection stores nothing.
    click(view.addButton);
    editRow(view, 0, "https://one.example/backends");
    view.tableView.unselect_all();
    // Calls removeRepository directly rather than clicking, so the call runs with no selected row;
    // the stored list must keep the one entry.
    view.removeRepository();
    EXPECT_EQ(storedList(), std::vector<std::string>{"https://one.example/backends"});
}

TEST_F(SettingsWindowTest, SwitchLeavesRowsAndResetFollowsIt) {
    auto controller = open();
    auto& view = controller->repositoriesViewController();
    editRow(view, 0, "https://two.example/backends");

    // Toggling the switch stores the boolean at once but leaves a custom row list untouched.
    view.localBackendsCheckbox.set_active(true);
    auto& settings = BackendRepositorySettings::shared();
    EXPECT_TRUE(settings.defaults.boolean(settings.localBackendsEnabledKey));
    EXPECT_EQ(rowTexts(view), std::vector<std::string>{"https://two.example/backends"});

    // With the switch on, reset builds the default list followed by the local folder's URL, and
    // stores that same pair. The local URL is read from the settings after the reset, not computed
    // by the test.
    click(view.resetButton);
    const std::string local = settings.localRepositoryURL()->absoluteString();
    EXPECT_EQ(rowTexts(view), (std::vector<std::string>{remote, local}));
    EXPECT_EQ(storedList(), (std::vector<std::string>{remote, local}));
    saveSnapshot(controller->window(), "settings-window-local-backends");

    // Once a list is stored, turning the switch off changes only the boolean; the local row stays
    // because it is now part of the stored list.
    view.localBackendsCheckbox.set_active(false);
    EXPECT_FALSE(settings.defaults.boolean(settings.localBackendsEnabledKey));
    EXPECT_EQ(rowTexts(view), (std::vector<std::string>{remote, local}));
}

// With no list stored, the rows show the default list, and the switch adds or
// takes away the local folder there at once, as reopening the window would show.
TEST_F(SettingsWindowTest, WithNothingStoredTheRowsFollowTheSwitch) {
    auto& settings = BackendRepositorySettings::shared();
    // Removing the key leaves no stored list, so the rows come from the computed default and not
    // from a stored one.
    settings.defaults.removeObject(settings.repositoriesKey);
    auto controller = open();
    auto& view = controller->repositoriesViewController();
    EXPECT_EQ(rowTexts(view), std::vector<std::string>{remote});

    view.localBackendsCheckbox.set_active(true);
    const std::string local = settings.localRepositoryURL()->absoluteString();
    EXPECT_EQ(rowTexts(view), (std::vector<std::string>{remote, local}));
    // The resolved URLs follow the switch as well: remote plus local gives two.
    EXPECT_EQ(settings.resolvedRepositoryURLs().size(), 2u);
    saveSnapshot(controller->window(), "settings-window-switch-on-default-list");

    view.localBackendsCheckbox.set_active(false);
    EXPECT_EQ(rowTexts(view), std::vector<std::string>{remote});
    // After both toggles the key is still absent, so the switch only changed what the computed
    // default contains.
    EXPECT_FALSE(settings.defaults.object(settings.repositoriesKey).has_value()) << "the switch stores no list";
}

TEST_F(SettingsWindowTest, ReopeningShowsTheStoredListAndClosingCallsBack) {
    bool closed = false;
    {
        auto controller = open();
        controller->onClose = [&] { closed = true; };
        editRow(controller->repositoriesViewController(), 0, "~/again");
        controller->close();
        EXPECT_TRUE(waitFor([&] { return closed; }));
    }
    auto controller = open();
    EXPECT_EQ(rowTexts(controller->repositoriesViewController()),
              std::vector<std::string>{"file://" + environment().home() + "/again"});

    // Escape closes it as closing does, wherever the focus is in it.
    closed = false;
    controller->onClose = [&] { closed = true; };
    // Focus is put inside a row's field to show that Escape closes the window from a nested
    // control, not only from the window itself.
    ASSERT_TRUE(controller->repositoriesViewController().rowField(0)->grab_focus());
    typeOnKeyboard(controller->window(), "Escape");
    // Waits up to 10 seconds here, longer than the default used elsewhere, for the close callback.
    EXPECT_TRUE(waitFor([&] { return closed; }, std::chrono::seconds(10))) << "Escape left the window open";
    EXPECT_FALSE(controller->window().get_visible());
}

// Types into a row's field as the keyboard does (through its input method) and
// presses Return (the field's key binding).
void typeIntoRowAndPressReturn(Gtk::Entry& field, const std::string& text) {
    // The entry delegates editing to an inner text widget, which owns the input method. Committing
    // on that method inserts text as keyboard input does, replacing any selection, and "activate"
    // on the same widget is Return. The final waitFor never succeeds; it only runs the main loop
    // for 200 ms so that queued handlers finish before the caller checks the result.
    GtkWidget* editable = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(field.gobj())));
    GtkIMContext* inputMethod = inputMethodOf(editable);
    ASSERT_NE(inputMethod, nullptr);
    g_signal_emit_by_name(inputMethod, "commit", text.c_str());
    g_signal_emit_by_name(editable, "activate");
    waitFor([] { return false; }, std::chrono::milliseconds(200));
}

// Run with G_DEBUG=fatal-criticals: a widget used after it was destroyed ends the program.
TEST_F(SettingsWindowTest, ReturnInARowStoresItAndTheRowsSurvive) {
    auto controller = open();
    auto& view = controller->repositoriesViewController();
    // Waiting for focus on the new row's inner text matters because its default text is selected,
    // so the committed text takes the place of that text instead of being appended to it.
    click(view.addButton); // the new row's field has the focus, its text selected
    Gtk::Entry* field = view.rowField(1);
    ASSERT_NE(field, nullptr);
    GtkWidget* fieldText = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(field->gobj())));
    ASSERT_TRUE(waitFor([&] { return gtk_root_get_focus(GTK_ROOT(controller->window().gobj())) == fieldText; }));
    typeIntoRowAndPressReturn(*field, "https://typed.example/backends");
    EXPECT_EQ(storedList(), (std::vector<std::string>{remote, "https://typed.example/backends"}));

    // The first row: clicked into, typed, Return; then the focus moves on.
    Gtk::Entry* first = view.rowField(0);
    ASSERT_NE(first, nullptr);
    first->grab_focus();
    // Selecting from 0 to -1 selects the whole text, so the commit replaces the default address in
    // the first row.
    first->select_region(0, -1);
    typeIntoRowAndPressReturn(*first, "https://first.example/backends");
    EXPECT_EQ(storedList(), (std::vector<std::string>{"https://first.example/backends", "https://typed.example/backends"}));
    // Moving focus away ends the edit a second time. The row texts must still read back
    // afterwards, and with fatal criticals any widget destroyed during storing would stop the
    // program here.
    view.addButton.grab_focus();
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(rowTexts(view), (std::vector<std::string>{"https://first.example/backends", "https://typed.example/backends"}));
    saveSnapshot(controller->window(), "settings-window-return");
}

class NewBackendWindowTest : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so projects is a fresh empty folder and closes
    // starts at 0. The recording file manager is installed as the shared actions for the test and
    // removed in TearDown, so later tests do not see it.
    void SetUp() override {
        environment();
        FileManagerActions::setShared(fileManager);
    }
    void TearDown() override { FileManagerActions::setShared(nullptr); }
    std::unique_ptr<NewBackendProjectWindowController> open() {
        auto controller = std::make_unique<NewBackendProjectWindowController>();
        // Counts every time the window reports it closed; the tests compare this count before and
        // after a response.
        controller->onWindowClose = [this] { closes++; };
        controller->show();
        waitFor([&] { return controller->window().get_mapped(); });
        return controller;
    }
    std::shared_ptr<RecordingFileManager> fileManager = std::make_shared<RecordingFileManager>();
    TemporaryDirectory projects;
    int closes = 0;
};

TEST_F(NewBackendWindowTest, CreatesAProjectFromEachTemplate) {
    // Needs at least two templates so that switching templates is exercised. A fresh window is
    // opened for each template.
    const auto templates = BackendTemplate::loadTemplates(applicationResourcesFolder());
    ASSERT_GE(templates.size(), 2u);
    for (size_t index = 0; index < templates.size(); index++) {
        SCOPED_TRACE(templates[index].manifest.identifier);
        auto controller = open();
        auto& view = controller->creationViewController();
        // The default location is the documents folder set up in ShellEnvironment's user-dirs
        // file.
        EXPECT_EQ(view.selectedDirectoryURL(), fs::path(environment().documents()));
        EXPECT_EQ(std::string(view.locationField.get_text()), environment().documents());
        view.templatePopUp.set_selected(static_cast<guint>(index));
        EXPECT_EQ(std::string(view.summaryLabel.get_text()), templates[index].manifest.summary);
        view.useDirectory(projects.path());
        // The name turns into a folder name with '/' and ':' each replaced by '-' and the space
        // kept: "Shop/Orders: 0" becomes the folder "Shop-Orders- 0".
        view.projectNameField.set_text("Shop/Orders: " + std::to_string(index));
        if (index == 0) {
            saveSnapshot(controller->window(), "new-backend-window");
        }
        click(view.createButton);
        AdwMessageDialog* alert = view.createdAlert();
        ASSERT_NE(alert, nullptr);
        const fs::path project = fs::path(projects.path()) / ("Shop-Orders- " + std::to_string(index));
        EXPECT_TRUE(fs::is_directory(project));
        EXPECT_FALSE(fs::is_empty(project));
        EXPECT_EQ(std::string(adw_message_dialog_get_heading(alert)), "Backend Created");
        EXPECT_EQ(std::string(adw_message_dialog_get_body(alert)),
                  "Created " + project.filename().string() + " at " + project.string() + ".");
        if (index == 0) {
            saveSnapshot(*Glib::wrap(GTK_WINDOW(alert)), "new-backend-created-alert");
        }
        const int closesBefore = closes;
        // Only the first template answers "reveal". Both answers close the window and raise closes
        // by one, but only "reveal" hands the project to the recording file manager. The list is
        // cleared so each round checks only its own answer.
        const char* answer = index == 0 ? "reveal" : "close";
        respond(GTK_WIDGET(alert), answer);
        EXPECT_TRUE(waitFor([&] { return closes == closesBefore + 1; }));
        EXPECT_FALSE(controller->window().get_visible());
        EXPECT_EQ(fileManager->revealed,
                  index == 0 ? std::vector<fs::path>{project} : std::vector<fs::path>{}) ;
        fileManager->revealed.clear();
    }
}

namespace {

// A file manager on the test's session bus: it takes ShowItems and records the
// items, as the desktop's file manager would show them.
class FileManagerOnTheBus {
public:
    // Plays the desktop file manager on the session bus. It registers an object with a
    // ShowItems(as, s) method whose handler appends every item to shown and replies with no value,
    // then asks for the well-known name. The object passes this to GDBus as user data, so it must
    // not move, which is why copying is deleted.
    FileManagerOnTheBus() {
        static const char* xml = "<node><interface name='org.freedesktop.FileManager1'>"
                                 "<method name='ShowItems'><arg type='as' direction='in'/>"
                                 "<arg type='s' direction='in'/></method></interface></node>";
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable table{
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                GVariantIter* items = nullptr;
                const char* startup = nullptr;
                // "as" yields an iterator the handler must free; "&s" borrows the startup string
                // from the parameters without copying, and the string is not used.
                g_variant_get(parameters, "(as&s)", &items, &startup);
                const char* item = nullptr;
                // Each item is borrowed with "&s" and copied into shown as a std::string before
                // the parameters go away.
                while (g_variant_iter_next(items, "&s", &item)) {
                    static_cast<FileManagerOnTheBus*>(self)->shown.push_back(item);
                }
                g_variant_iter_free(items);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                          &table, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // Flag 4 asks D-Bus not to queue the request, so if another process holds the name, the
        // request fails at once instead of waiting.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        // A failed call leaves answer at 0, so owned_ is true only when the bus replied 1, primary
        // owner.
        owned_ = answer == 1; // the primary owner
    }
    ~FileManagerOnTheBus() {
        // The name is released only if this object got it, so a file manager that already held the
        // name is left alone.
        if (owned_) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                nullptr);
            if (reply) {
                g_variant_unref(reply);
            }
        }
        g_dbus_connection_unregister_object(bus_, registration_);
        g_object_unref(bus_);
    }
    FileManagerOnTheBus(const FileManagerOnTheBus&) = delete;
    FileManagerOnTheBus& operator=(const FileManagerOnTheBus&) = delete;
    bool owned() const { return owned_; }
    std::vector<std::string> shown;

private:
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    bool owned_ = false;
};

// The real file manager actions, with the folder's default handler answering as told.
class FolderHandler : public FileManagerActions {
public:
    explicit FolderHandler(bool opens) : opens_(opens) {}
    void openFolder(const fs::path& folder, Done done) override {
        opened.push_back(folder);
        if (done) {
            done(opens_);
        }
    }
    std::vector<fs::path> opened;

private:
    bool opens_;
};

} // namespace

// "Show in File Manager" shows the new project in the desktop's file manager,
// else opens its folder, else says that nothing could show it.
TEST_F(NewBackendWindowTest, ShowInFileManagerShowsTheProjectOrSaysItCouldNot) {
    // Each row is one case of the fallback chain: the bus file manager, then opening the folder,
    // then a failure alert.
    struct Row {
        const char* name;
        bool fileManagerOnTheBus;
        bool folderOpens;
        bool alert;
    };
    int number = 0;
    for (const Row& row : {Row{"a file manager on the bus", true, false, false},
                           Row{"no file manager, the folder opens", false, true, false},
                           Row{"nothing can show it", false, false, true}}) {
        SCOPED_TRACE(row.name);
        // Each case installs its own handler in place of the fixture's recording one; TearDown
        // still clears it at the end.
        auto handler = std::make_shared<FolderHandler>(row.folderOpens);
        FileManagerActions::setShared(handler);
        // The optional is built in place and destroyed at the end of each iteration, so the bus
        // name is released before the next case runs.
        std::optional<FileManagerOnTheBus> fileManagerOnBus;
        if (row.fileManagerOnTheBus) {
            fileManagerOnBus.emplace();
            ASSERT_TRUE(fileManagerOnBus->owned()) << "the test's bus has a file manager of its own";
        }
        auto controller = open();
        auto& view = controller->creationViewController();
        view.useDirectory(projects.path());
        // The counter gives each case its own project name, since all cases create projects in the
        // same folder.
        view.projectNameField.set_text("shown-" + std::to_string(number++));
        click(view.createButton);
        AdwMessageDialog* created = view.createdAlert();
        ASSERT_NE(created, nullptr);
        EXPECT_STREQ(adw_message_dialog_get_response_label(created, "reveal"), "Show in File Manager");
        // The typed name contains no characters that need replacing, so the folder name equals the
        // field's text.
        const fs::path project = fs::path(projects.path()) / std::string(view.projectNameField.get_text());
        respond(GTK_WIDGET(created), "reveal");

        if (row.fileManagerOnTheBus) {
            ASSERT_TRUE(waitFor([&] { return !fileManagerOnBus->shown.empty(); }));
            // The bus file manager receives the project as a file URI, and the folder handler is
            // never asked.
            EXPECT_EQ(fileManagerOnBus->shown, std::vector<std::string>{Glib::filename_to_uri(project.string())});
            EXPECT_TRUE(handler->opened.empty());
        } else {
            ASSERT_TRUE(waitFor([&] { return !handler->opened.empty(); }));
            // Without a bus file manager, the fallback opens the folder that contains the project,
            // not the project itself.
            EXPECT_EQ(handler->opened, std::vector<fs::path>{project.parent_path()});
        }
        const std::string heading = "Unable to Show in File Manager";
        GtkWidget* failure = nullptr;
        if (row.alert) {
            ASSERT_TRUE(waitFor([&] { return (failure = findMessageDialog(heading)) != nullptr; }));
            EXPECT_EQ(std::string(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(failure))),
                      "No file manager could show " + project.string() + ".");
            saveSnapshot(*Glib::wrap(GTK_WINDOW(failure)), "new-backend-not-shown-alert");
            // Its button is read once, by its label.
            const auto tree = AccessibilityTree::ofThisProcess();
            const auto alert =
                AccessibilityTree::subtree(tree, AccessibilityTree::find(tree, "alert", heading));
            EXPECT_EQ(AccessibilityTree::problems(alert), std::vector<std::string>{})
                << AccessibilityTree::dump(tree);
            EXPECT_EQ(std::count_if(alert.begin(), alert.end(),
                                    [](const AccessibleNode& node) {
                                        return node.role == "button" && node.name == "OK";
                                    }),
                      1)
                << AccessibilityTree::dump(tree);
            respond(failure, "ok");
        } else {
            // When no failure is expected, 300 ms of idling gives an alert time to appear before
            // its absence is checked.
            idleFor(std::chrono::milliseconds(300)); // an alert would come with the answer
            EXPECT_EQ(findMessageDialog(heading), nullptr);
        }
    }
}


TEST_F(NewBackendWindowTest, AnExistingFolderIsReportedAndTheWindowStays) {
    auto controller = open();
    auto& view = controller->creationViewController();
    view.useDirectory(projects.path());
    view.projectNameField.set_text("taken");
    // The target folder is created after the name is typed but before Create, so the clash is
    // found when Create runs.
    fs::create_directories(fs::path(projects.path()) / "taken");
    click(view.createButton);
    // A clash produces no created alert; the message goes to the error label and the window stays
    // open.
    EXPECT_EQ(view.createdAlert(), nullptr);
    EXPECT_TRUE(view.errorLabel.get_visible());
    EXPECT_EQ(std::string(view.errorLabel.get_text()),
              "A folder already exists at " + (fs::path(projects.path()) / "taken").string() +
                  ". Choose a different name or remove the existing folder.");
    EXPECT_TRUE(controller->window().get_visible());
    saveSnapshot(controller->window(), "new-backend-window-error");

    // The next attempt hides the old message first.
    view.projectNameField.set_text("free");
    // A successful attempt after a failed one hides the error label. The created alert is then
    // answered with "close" so the window goes.
    click(view.createButton);
    EXPECT_FALSE(view.errorLabel.get_visible());
    ASSERT_NE(view.createdAlert(), nullptr);
    respond(GTK_WIDGET(view.createdAlert()), "close");
}

TEST_F(NewBackendWindowTest, CreateFollowsTheNameAndTheTemplateKeepsATypedName) {
    auto controller = open();
    auto& view = controller->creationViewController();
    ASSERT_GE(view.templates().size(), 2u);
    // A new window takes the first template's default name, and Create is enabled because the name
    // is not blank.
    EXPECT_EQ(std::string(view.projectNameField.get_text()), view.templates()[0].manifest.defaultProjectName);
    EXPECT_TRUE(view.createButton.get_sensitive());
    // A name of only spaces counts as blank, the same as an empty one, and disables Create.
    view.projectNameField.set_text("   ");
    EXPECT_FALSE(view.createButton.get_sensitive());
    view.projectNameField.set_text("");
    EXPECT_FALSE(view.createButton.get_sensitive());
    // Switching templates while the name is empty puts in the new template's default name. A name
    // the user typed, such as "mine", is kept when switching back.
    view.templatePopUp.set_selected(1);
    EXPECT_EQ(std::string(view.projectNameField.get_text()), view.templates()[1].manifest.defaultProjectName);
    view.projectNameField.set_text("mine");
    view.templatePopUp.set_selected(0);
    EXPECT_EQ(std::string(view.projectNameField.get_text()), "mine");
    EXPECT_TRUE(view.createButton.get_sensitive());

    // Escape cancels and creates nothing.
    pressKey(view.projectNameField, GDK_KEY_Escape);
    EXPECT_TRUE(waitFor([&] { return closes == 1; }));
    EXPECT_FALSE(controller->window().get_visible());
}

// The pointer moves into the open list of templates, which starts the toolkit's
// tooltip delay there, and the window closes and goes before the toolkit hears
// the pointer leave: when the delay ends, nothing asks after the list's gone
// surface (criticals end the program).
TEST_F(NewBackendWindowTest, AWindowThatGoesWhileThePointerRestsInItsListEndsTheTooltipDelayQuietly) {
    auto controller = open();
    auto& templates = controller->creationViewController().templatePopUp;
    // Emitting "activate" on the drop-down opens its list as a click would.
    g_signal_emit_by_name(templates.gobj(), "activate"); // as a click on it
    Gtk::Popover* list = nullptr;
    // Keeps the last popover among the drop-down's children; that popover is its list.
    for (Gtk::Widget* child = templates.get_first_child(); child; child = child->get_next_sibling()) {
        list = dynamic_cast<Gtk::Popover*>(child) ? dynamic_cast<Gtk::Popover*>(child) : list;
    }
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(waitFor([&] { return list->get_mapped(); }));
    movePointerInto(*list);
    // The toolkit took the pointer's motion (and started the delay) once the list shows the hover.
    const auto hovered = Gtk::StateFlags::PRELIGHT;
    // The PRELIGHT state on the list shows the toolkit handled the pointer motion, so the tooltip
    // delay is running.
    ASSERT_TRUE(waitFor([&] { return (list->get_state_flags() & hovered) == hovered; }));
    saveSnapshot(*list, "new-backend-template-list-under-pointer");
    controller->close();
    // Dropping the controller right after close destroys the window while the delay is still
    // pending.
    controller.reset(); // as its owner drops it once it has closed
    // Idling two seconds lets the half-second delay run out after the window is gone, which would
    // trigger any critical.
    idleFor(std::chrono::seconds(2)); // the toolkit's delay is half a second
}

TEST(NewBackendWindowWithoutTemplates, NothingCanBeCreated) {
    environment();
    TemporaryDirectory emptyResources;
    // The controller is given an empty folder as its resources, so no templates load; the window
    // is never shown.
    NewBackendProjectWindowController controller(emptyResources.path());
    auto& view = controller.creationViewController();
    EXPECT_FALSE(view.templatePopUp.get_sensitive());
    EXPECT_FALSE(view.createButton.get_sensitive());
    EXPECT_EQ(std::string(view.summaryLabel.get_text()), "No templates were found in the application bundle.");
    // Even with a location and a name, Create stays disabled because no template can be chosen.
    view.useDirectory(emptyResources.path());
    view.projectNameField.set_text("name");
    EXPECT_FALSE(view.createButton.get_sensitive());
}

} // namespace

// What a screen reader meets in the two windows: every window and control has
// a role and a name, and no name is a widget type name.
TEST(ShellWindowsAccessibility, EveryControlSpeaksWithANameAndARole) {
    environment();
    // The screen's tree speaks properly and holds the window with the named controls.
    auto check = [](const std::string& screen,
                    const std::vector<std::pair<std::string, std::string>>& shown) {
        SCOPED_TRACE(screen);
        const auto tree =
            treeOnceItShows([&](const auto& nodes) { return AccessibilityTree::containsAll(nodes, shown); });
        EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
        for (const auto& [role, name] : shown) {
            EXPECT_TRUE(AccessibilityTree::contains(tree, role, name)) << role << " '" << name << "' in\n"
                                                                       << AccessibilityTree::dump(tree);
        }
    };
    {
        // Each window lives in its own scope, so the Settings window is closed and destroyed
        // before the New Backend window is checked.
        auto settings = std::make_unique<BackendRepositoriesWindowController>();
        settings->show();
        ASSERT_TRUE(waitFor([&] { return settings->window().get_mapped(); }));
        check("Settings", {{"window", "Settings"},
                           {"checkbox", "Enable local backends (beta)"},
                           {"list", "Backend repositories"},
                           {"text box", "Repository 1"},
                           {"button", "Reset to Default"},
                           {"button", "Remove"},
                           {"button", "Add"}});
        settings->close();
    }
    {
        auto creation = std::make_unique<NewBackendProjectWindowController>();
        creation->show();
        ASSERT_TRUE(waitFor([&] { return creation->window().get_mapped(); }));
        check("New Backend App", {{"window", "New Backend App"},
                                  {"combo box", "Template"},
                                  {"text box", "Project Name"},
                                  {"text box", "Location"},
                                  {"button", "Choose Location"},
                                  {"button", "Cancel"},
                                  {"button", "Create"}});
        // The list of templates, each row read by its template's title.
        auto& templates = creation->creationViewController().templatePopUp;
        g_signal_emit_by_name(templates.gobj(), "activate");
        Gtk::Widget* list = nullptr;
        // Keeps the last popover child of the drop-down, which is its open list.
        for (Gtk::Widget* child = templates.get_first_child(); child; child = child->get_next_sibling()) {
            list = dynamic_cast<Gtk::Popover*>(child) ? child : list;
        }
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(waitFor([&] { return list->get_mapped(); }));
        saveSnapshot(*list, "new-backend-accessible-templates");
        // The expected list is named "Templates", with one list item per loaded template, named by
        // its display name.
        std::vector<std::pair<std::string, std::string>> rows = {{"list", "Templates"}};
        for (const auto& backendTemplate : creation->creationViewController().templates()) {
            rows.emplace_back("list item", backendTemplate.manifest.displayName);
        }
        check("New Backend App templates", rows);
        creation->close(); // with its list open
    }
}

// The application's own windows as a screen reader meets them: the menu bar
// with each of its menus open (as a click on its title opens it), and the
// About window.
TEST(ShellWindowsAccessibility, TheMenuBarItsMenusAndTheAboutWindowSpeak) {
    environment();
    // The application id includes the process id, so concurrent test processes do not share one
    // application on the session bus. The delegate is a static that is never deleted, so it lives
    // until the process ends.
    static AppDelegate* shell = new AppDelegate("dev.zorvane.WendarAccessibilityTest" + std::to_string(getpid()));
    ASSERT_TRUE(shell->application()->register_application());
    shell->application()->activate();
    Gtk::Window* window = nullptr;
    // Keeps the last mapped ApplicationWindow found among the application's windows; waiting ends
    // once any such window exists.
    ASSERT_TRUE(waitFor([&] {
        for (Gtk::Window* candidate : shell->application()->get_windows()) {
            if (candidate->get_mapped() && dynamic_cast<Gtk::ApplicationWindow*>(candidate)) {
                window = candidate;
            }
        }
        return window != nullptr;
    }));
    auto tree = treeOnceItShows([](const auto& nodes) {
        return AccessibilityTree::containsAll(nodes, {{"menu bar", "Menu Bar"}});
    });
    EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
    EXPECT_LT(AccessibilityTree::find(tree, "menu bar", "Menu Bar"), tree.size()) << AccessibilityTree::dump(tree);

    GtkWidget* bar = nullptr;
    // Searches depth-first from the window and stops at the first popover menu bar found; the
    // recursion stops descending once bar is set.
    std::function<void(GtkWidget*)> findBar = [&](GtkWidget* widget) {
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child && !bar; child = gtk_widget_get_next_sibling(child)) {
            GTK_IS_POPOVER_MENU_BAR(child) ? void(bar = child) : findBar(child);
        }
    };
    findBar(GTK_WIDGET(window->gobj()));
    ASSERT_NE(bar, nullptr);
    // Each title and one item of its menu.
    const std::vector<std::pair<std::string, std::string>> menus = {
        {"Wendar", "About Wendar"}, {"File", "New Tab"},           {"Develop", "Empty Caches"},
        {"Window", "Show All Tabs"}, {"Help", "Wendar Help"}};
    // For each title in the bar, its menu is taken as the last popover among the title's children.
    for (GtkWidget* item = gtk_widget_get_first_child(bar); item; item = gtk_widget_get_next_sibling(item)) {
        GtkWidget* popover = nullptr;
        for (GtkWidget* part = gtk_widget_get_first_child(item); part; part = gtk_widget_get_next_sibling(part)) {
            popover = GTK_IS_POPOVER(part) ? part : popover;
        }
        ASSERT_NE(popover, nullptr);
        g_signal_emit_by_name(item, "activate"); // as a click on the title
        ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(popover); }));
        // The open menu, found by its title with one of its items inside.
        std::optional<std::string> openMenu;
        // Waits until any listed menu appears in the tree with its named item inside while this
        // popover is mapped, and records that menu's title for the snapshot name.
        tree = treeOnceItShows([&](const auto& nodes) {
            for (const auto& [menuTitle, itemName] : menus) {
                const size_t shown = AccessibilityTree::find(nodes, "menu", menuTitle);
                if (shown < nodes.size() && gtk_widget_get_mapped(popover)) {
                    const auto items = AccessibilityTree::subtree(nodes, shown);
                    if (AccessibilityTree::find(items, "menu item", itemName) < items.size()) {
                        openMenu = menuTitle;
                        return true;
                    }
                }
            }
            return false;
        });
        SCOPED_TRACE(AccessibilityTree::dump(tree));
        EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{});
        EXPECT_TRUE(openMenu) << "no open menu shows its items by name";
        if (openMenu) {
            saveSnapshot(popover, "shell-accessible-menu-" + *openMenu);
        }
        // Each menu is closed and confirmed unmapped before the next title is activated, so only
        // one menu is open at a time.
        gtk_popover_popdown(GTK_POPOVER(popover));
        ASSERT_TRUE(waitFor([&] { return !gtk_widget_get_mapped(popover); }));
    }

    // Opens the About window through the application's action; aboutWindow() must then return it.
    shell->application()->activate_action("showAboutPanel");
    ASSERT_NE(shell->aboutWindow(), nullptr);
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(shell->aboutWindow()); }));
    const std::vector<const char*> aboutControls = {"Copy Text", "Back", "Close"};
    // Waits until the About window's subtree holds all three buttons before the tree is checked.
    tree = treeOnceItShows([&](const auto& nodes) {
        const auto window =
            AccessibilityTree::subtree(nodes, AccessibilityTree::find(nodes, "window", "About"));
        return std::all_of(aboutControls.begin(), aboutControls.end(), [&](const char* control) {
            return AccessibilityTree::contains(window, "button", control);
        });
    });
    saveSnapshot(shell->aboutWindow(), "shell-accessible-about");
    EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
    const auto about = AccessibilityTree::subtree(tree, AccessibilityTree::find(tree, "window", "About"));
    for (const char* control : aboutControls) {
        SCOPED_TRACE(control);
        EXPECT_LT(AccessibilityTree::find(about, "button", control), about.size()) << AccessibilityTree::dump(tree);
    }
    // Each text is named for what it shows: the release notes and the
    // debugging information, each by its page's title.
    for (const char* text : {"What\u2019s New", "Debugging Information"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(std::count_if(about.begin(), about.end(),
                                [&](const AccessibleNode& node) { return node.role == "text box" && node.name == text; }),
                  1)
            << AccessibilityTree::dump(about);
    }
    // Destroys the About window so that it does not outlive the test.
    gtk_window_destroy(GTK_WINDOW(shell->aboutWindow()));
}
