// The "Settings" and "New Backend App" windows as a user meets them: real
// widgets under Xvfb, the settings in a throwaway config folder, projects made
// in a throwaway folder. Each screen is saved as a PNG snapshot.

#include "app/shell/ApplicationResources.h"
#include "app/shell/BackendRepositoriesWindowController.h"
#include "app/session/BackendRepositorySettings.h"
#include "app/shell/FileManagerActions.h"
#include "app/shell/NewBackendProjectWindowController.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/WidgetClick.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/window/GtkTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace wendar;
using namespace wendar::test;
namespace fs = std::filesystem;

namespace {

// HOME, the config folder and the documents folder of the whole program live in
// one throwaway folder, set before the settings or GLib read them.
struct ShellEnvironment {
    ShellEnvironment() {
        static PrivateAccessibilityBus accessibilityBus; // before the toolkit starts
        fs::create_directories(documents());
        fs::create_directories(folder.path() + "/config");
        std::ofstream(folder.path() + "/config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << documents() << "\"\n";
        initGtk();
    }
    std::string documents() const { return folder.path() + "/home/Documents"; }
    std::string home() const { return folder.path() + "/home"; }
    TemporaryDirectory folder;
    ScopedEnvironmentVariable homeVariable{"HOME", folder.path() + "/home"};
    ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", folder.path() + "/config"};
};

ShellEnvironment& environment() {
    static ShellEnvironment* shared = new ShellEnvironment();
    return *shared;
}

class RecordingFileManager : public FileManagerActions {
public:
    void revealItem(const fs::path& item) override { revealed.push_back(item); }
    void openFolder(const fs::path& folder) override { opened.push_back(folder); }
    std::vector<fs::path> revealed;
    std::vector<fs::path> opened;
};

std::vector<std::string> storedList() {
    auto& settings = BackendRepositorySettings::shared();
    return settings.storedRepositoryStrings();
}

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
    field->set_text(text);
    g_signal_emit_by_name(field->gobj(), "activate");
}

const std::string remote = BackendRepositorySettings::defaultRemoteRepositoryAddress;

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment();
        BackendRepositorySettings::shared().setLocalBackendsEnabled(false);
        BackendRepositorySettings::shared().restoreDefaultRepositories();
    }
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
    view.removeRepository();
    EXPECT_EQ(storedList(), std::vector<std::string>{"https://one.example/backends"});
}

TEST_F(SettingsWindowTest, SwitchLeavesRowsAndResetFollowsIt) {
    auto controller = open();
    auto& view = controller->repositoriesViewController();
    editRow(view, 0, "https://two.example/backends");

    view.localBackendsCheckbox.set_active(true);
    auto& settings = BackendRepositorySettings::shared();
    EXPECT_TRUE(settings.defaults.boolean(settings.localBackendsEnabledKey));
    EXPECT_EQ(rowTexts(view), std::vector<std::string>{"https://two.example/backends"});

    click(view.resetButton);
    const std::string local = settings.localRepositoryURL()->absoluteString();
    EXPECT_EQ(rowTexts(view), (std::vector<std::string>{remote, local}));
    EXPECT_EQ(storedList(), (std::vector<std::string>{remote, local}));
    saveSnapshot(controller->window(), "settings-window-local-backends");

    view.localBackendsCheckbox.set_active(false);
    EXPECT_FALSE(settings.defaults.boolean(settings.localBackendsEnabledKey));
    EXPECT_EQ(rowTexts(view), (std::vector<std::string>{remote, local}));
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
}

// Types into a row's field as the keyboard does (through its input method) and
// presses Return (the field's key binding).
void typeIntoRowAndPressReturn(Gtk::Entry& field, const std::string& text) {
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
    first->select_region(0, -1);
    typeIntoRowAndPressReturn(*first, "https://first.example/backends");
    EXPECT_EQ(storedList(), (std::vector<std::string>{"https://first.example/backends", "https://typed.example/backends"}));
    view.addButton.grab_focus();
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(rowTexts(view), (std::vector<std::string>{"https://first.example/backends", "https://typed.example/backends"}));
    saveSnapshot(controller->window(), "settings-window-return");
}

class NewBackendWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment();
        FileManagerActions::setShared(fileManager);
    }
    void TearDown() override { FileManagerActions::setShared(nullptr); }
    std::unique_ptr<NewBackendProjectWindowController> open() {
        auto controller = std::make_unique<NewBackendProjectWindowController>();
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
    const auto templates = BackendTemplate::loadTemplates(applicationResourcesFolder());
    ASSERT_GE(templates.size(), 2u);
    for (size_t index = 0; index < templates.size(); index++) {
        SCOPED_TRACE(templates[index].manifest.identifier);
        auto controller = open();
        auto& view = controller->creationViewController();
        EXPECT_EQ(view.selectedDirectoryURL(), fs::path(environment().documents()));
        EXPECT_EQ(std::string(view.locationField.get_text()), environment().documents());
        view.templatePopUp.set_selected(static_cast<guint>(index));
        EXPECT_EQ(std::string(view.summaryLabel.get_text()), templates[index].manifest.summary);
        view.useDirectory(projects.path());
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
        const char* answer = index == 0 ? "reveal" : "close";
        respond(GTK_WIDGET(alert), answer);
        EXPECT_TRUE(waitFor([&] { return closes == closesBefore + 1; }));
        EXPECT_FALSE(controller->window().get_visible());
        EXPECT_EQ(fileManager->revealed,
                  index == 0 ? std::vector<fs::path>{project} : std::vector<fs::path>{}) ;
        fileManager->revealed.clear();
    }
}

TEST_F(NewBackendWindowTest, AnExistingFolderIsReportedAndTheWindowStays) {
    auto controller = open();
    auto& view = controller->creationViewController();
    view.useDirectory(projects.path());
    view.projectNameField.set_text("taken");
    fs::create_directories(fs::path(projects.path()) / "taken");
    click(view.createButton);
    EXPECT_EQ(view.createdAlert(), nullptr);
    EXPECT_TRUE(view.errorLabel.get_visible());
    EXPECT_EQ(std::string(view.errorLabel.get_text()),
              "A folder already exists at " + (fs::path(projects.path()) / "taken").string() +
                  ". Choose a different name or remove the existing folder.");
    EXPECT_TRUE(controller->window().get_visible());
    saveSnapshot(controller->window(), "new-backend-window-error");

    // The next attempt hides the old message first.
    view.projectNameField.set_text("free");
    click(view.createButton);
    EXPECT_FALSE(view.errorLabel.get_visible());
    ASSERT_NE(view.createdAlert(), nullptr);
    respond(GTK_WIDGET(view.createdAlert()), "close");
}

TEST_F(NewBackendWindowTest, CreateFollowsTheNameAndTheTemplateKeepsATypedName) {
    auto controller = open();
    auto& view = controller->creationViewController();
    ASSERT_GE(view.templates().size(), 2u);
    EXPECT_EQ(std::string(view.projectNameField.get_text()), view.templates()[0].manifest.defaultProjectName);
    EXPECT_TRUE(view.createButton.get_sensitive());
    view.projectNameField.set_text("   ");
    EXPECT_FALSE(view.createButton.get_sensitive());
    view.projectNameField.set_text("");
    EXPECT_FALSE(view.createButton.get_sensitive());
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

TEST(NewBackendWindowWithoutTemplates, NothingCanBeCreated) {
    environment();
    TemporaryDirectory emptyResources;
    NewBackendProjectWindowController controller(emptyResources.path());
    auto& view = controller.creationViewController();
    EXPECT_FALSE(view.templatePopUp.get_sensitive());
    EXPECT_FALSE(view.createButton.get_sensitive());
    EXPECT_EQ(std::string(view.summaryLabel.get_text()), "No templates were found in the application bundle.");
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
        waitFor([] { return false; }, std::chrono::milliseconds(200));
        const auto tree = AccessibilityTree::ofThisProcess();
        EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
        for (const auto& [role, name] : shown) {
            EXPECT_TRUE(AccessibilityTree::contains(tree, role, name)) << role << " '" << name << "' in\n"
                                                                       << AccessibilityTree::dump(tree);
        }
    };
    {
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
        creation->close();
    }
}
