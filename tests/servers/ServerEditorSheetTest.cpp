// The add/edit sheet of a saved server under Xvfb, typed into as a user types:
// each key goes through the host entry's input method, as a key press does, and
// the main loop runs between keys as it does between the user's key presses.
// And the servers' screens (the "Select Server" window, the sheets, the delete
// alert) read from the accessibility tree as a screen reader reads them.

#include "app/servers/ServerEditorSheet.h"
#include "app/servers/AlertSheet.h"
#include "app/servers/PopoverTooltipHover.h"
#include "app/servers/SavedServerStore.h"
#include "app/servers/ServerSelectionWindowController.h"
#include "tests/servers/InMemoryPasswords.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WidgetClick.h"
#include "tests/support/WidgetSnapshot.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XvfbDisplay.h"

#include "platform/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>
#include <adwaita.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// Types keys into an entry: a character goes in as the input method commits a
// key press; "\b" is Backspace (the entry's key binding); "~" is the selection
// going away by itself, as when another program takes the PRIMARY selection
// (the cursor stays where the selection began). With pauseBetweenKeys off,
// the keys come faster than the main loop turns.
void typeKeys(Gtk::Entry& entry, const std::string& keys, bool pauseBetweenKeys = true) {
    GtkWidget* text = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(entry.gobj())));
    GtkIMContext* inputMethod = inputMethodOf(text);
    ASSERT_NE(inputMethod, nullptr);
    for (char key : keys) {
        int start = 0;
        int end = 0;
        if (key == '\b') {
            g_signal_emit_by_name(text, "backspace");
        } else if (key == '~') {
            if (gtk_editable_get_selection_bounds(GTK_EDITABLE(text), &start, &end)) {
                gtk_editable_select_region(GTK_EDITABLE(text), start, start);
            }
        } else {
            const char typed[2] = {key, 0};
            g_signal_emit_by_name(inputMethod, "commit", typed);
        }
        if (pauseBetweenKeys) {
            runPendingEvents();
        }
    }
    runPendingEvents();
}

class ServerEditorSheetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display = new XvfbDisplay();
        static PrivateAccessibilityBus accessibilityBus;
        setenv("GSK_RENDERER", "cairo", 1);
        setenv("GDK_BACKEND", "x11", 1);
        gtk_init();
        adw_init();
        Gtk::init_gtkmm_internals();
        forgetTooltipHoverOfClosingPopovers(); // as the application's startup does
    }
    static void TearDownTestSuite() { delete display; }

    ServerEditorSheetTest() {
        std::filesystem::create_directories(home.path() + "/.ssh");
        std::ofstream(home.path() + "/.ssh/config") << "Host devbox prod\n"
                                                       "  HostName 192.0.2.7\n"
                                                       "Host DevServer web-admin\n";
        parent.set_title("Select Server");
        parent.set_default_size(600, 550);
        parent.present();
    }
    ~ServerEditorSheetTest() override { parent.destroy(); }

    std::unique_ptr<ServerEditorSheet> openAddSheet() {
        auto sheet = std::make_unique<ServerEditorSheet>(parent, ServerEditorModel::Mode::add, std::nullopt,
                                                         std::vector<SavedServer>{}, &passwords);
        sheet->present();
        EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return sheet->model().suggestedHosts().size() == 4; }, 10s));
        // The user types once the sheet has the keyboard, into the host field.
        GtkWidget* hostText = GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(sheet->hostEntry().gobj())));
        EXPECT_TRUE(DispatchQueue::runMainUntil(
            [&] { return sheet->get_mapped() && sheet->is_active() && gtk_widget_has_focus(hostText); }, 10s));
        runPendingEvents();
        return sheet;
    }

    TemporaryDirectory home;
    ScopedEnvironmentVariable homeVariable{"HOME", home.path()};
    InMemoryPasswords passwords;
    Gtk::Window parent;
    static XvfbDisplay* display;
};

XvfbDisplay* ServerEditorSheetTest::display = nullptr;

TEST_F(ServerEditorSheetTest, TypingAnAliasCompletesItWithoutGarblingWhatIsTyped) {
    struct Row {
        const char* keys;
        bool pauseBetweenKeys;
        const char* text;     // the host field afterwards
        const char* selected; // the completed part, selected so that the next key replaces it
    };
    const Row rows[] = {
        {"devbox", true, "devbox", ""},
        {"dev", true, "devbox", "box"},
        {"dev", false, "devbox", "box"},    // keys faster than the loop turns
        {"devbox", false, "devbox", ""},
        {"dev\b", true, "dev", ""},          // Backspace takes the offered completion away
        {"dev\bb", true, "devbox", "ox"},
        {"d~e", true, "devbox", "vbox"},     // the offer lost its selection: the key still replaces it
        {"dev~box", true, "devbox", ""},
        {"dev~\b", true, "dev", ""},
        {"dev~\bb", true, "devbox", "ox"},
        {"devs", true, "DevServer", "erver"}, // the suggestion as written in the file
        {"pr", true, "prod", "od"},
        {"devbox2", true, "devbox2", ""},
        {"x", true, "x", ""},
        {"db", true, "db", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("typed \"") + row.keys + "\"");
        auto sheet = openAddSheet();
        EXPECT_FALSE(sheet->saveButton().get_sensitive());
        typeKeys(sheet->hostEntry(), row.keys, row.pauseBetweenKeys);
        Gtk::Entry& entry = sheet->hostEntry();
        EXPECT_EQ(entry.get_text().raw(), row.text);
        // The offered part is selected from where the typing ended. The display
        // may still take the selection away afterwards (see the "~" rows); the
        // cursor then stays where the typing ended.
        int start = entry.get_position();
        int end = start;
        const bool hasSelection = entry.get_selection_bounds(start, end);
        const int textLength = int(g_utf8_strlen(row.text, -1));
        EXPECT_EQ(start, textLength - int(g_utf8_strlen(row.selected, -1)));
        if (hasSelection) {
            EXPECT_EQ(end, textLength);
        }
        EXPECT_EQ(sheet->model().hostText(), row.text) << "the sheet saves what the field shows";
        EXPECT_TRUE(sheet->saveButton().get_sensitive());
        if (std::string(row.keys) == "dev" && row.pauseBetweenKeys) {
            saveSnapshot(GTK_WIDGET(sheet->gobj()), "editor-typing-alias");
            ASSERT_TRUE(sheet->saveButton().get_sensitive());
            std::optional<ServerEditorModel::Result> saved;
            sheet->onComplete = [&](ServerEditorModel::Result result) { saved = std::move(result); };
            g_signal_emit_by_name(sheet->saveButton().gobj(), "clicked");
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->server.hostname, "devbox");
        }
        sheet->hide();
    }
}

TEST_F(ServerEditorSheetTest, ClearingTheHostDisablesSave) {
    auto sheet = openAddSheet();
    typeKeys(sheet->hostEntry(), "d\b\b"); // the offered completion, then the typed letter
    EXPECT_EQ(sheet->hostEntry().get_text().raw(), "");
    EXPECT_FALSE(sheet->saveButton().get_sensitive());
}

} // namespace

// What a screen reader meets on the servers' screens: every window, sheet and
// control has a role and a name, and no name is a widget type name.
TEST_F(ServerEditorSheetTest, EveryScreenSpeaksWithRolesAndNames) {
    TemporaryDirectory folder;
    UserDefaults defaults(UserDefaults::FileLocation{folder.file("defaults.json")});
    SavedServer saved;
    saved.hostname = "devbox";
    saved.authentication.method = SavedServer::AuthenticationMethod::password;
    SavedServerStore(defaults).saveServers({saved});
    auto controller = ServerSelectionWindowController::create(defaults, std::make_shared<InMemoryPasswords>(),
                                                              [] { return nullptr; }, SessionServices{});
    controller->presentServerSelection();
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return controller->window().get_mapped(); }, 10s));
    ServerSelectionView& view = controller->serverSelectionView();
    auto check = [](const std::string& screen) {
        SCOPED_TRACE(screen);
        runPendingEvents();
        const auto tree = AccessibilityTree::ofThisProcess();
        EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
        return tree;
    };
    const auto has = &AccessibilityTree::contains;
    // A control that a screen reader meets more than once in one window.
    auto countOf = [](const std::vector<AccessibleNode>& nodes, const std::string& role,
                      const std::string& name) {
        return std::count_if(nodes.begin(), nodes.end(), [&](const AccessibleNode& node) {
            return node.role == role && node.name == name;
        });
    };

    auto tree = check("Select Server");
    EXPECT_TRUE(has(tree, "window", "Select Server"));
    EXPECT_TRUE(has(tree, "button", "Add Server"));

    // The add sheet in each of its authentication choices.
    g_signal_emit_by_name(view.addButton().gobj(), "clicked");
    ServerEditorSheet* sheet = view.editorWindow();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return sheet->get_mapped(); }, 10s));
    for (auto method : SavedServer::allAuthenticationMethods()) {
        sheet->authenticationButton(method).set_active(true);
        if (method == SavedServer::AuthenticationMethod::password) {
            sheet->rememberPasswordButton().set_active(true);
        }
        tree = check("the add sheet, " + sheet->authenticationButton(method).get_label());
        EXPECT_TRUE(has(tree, "dialog", "Add Server")) << "the sheet is a dialog";
        for (const char* choice : {"Rely on ~/.ssh/config", "Password", "Private key"}) {
            EXPECT_TRUE(has(tree, "radio", choice)) << choice;
        }
        EXPECT_TRUE(has(tree, "text box", "SSH Host"));
        if (method == SavedServer::AuthenticationMethod::password) {
            EXPECT_TRUE(has(tree, "password text", "Password"))
                << "a screen reader keeps the password secret in\n"
                << AccessibilityTree::dump(tree);
        }
    }
    saveSnapshot(GTK_WIDGET(sheet->gobj()), "editor-accessible-key-file");

    // The host suggestions, each read by its host name before it is picked.
    // The saved server's own host is not offered.
    ASSERT_TRUE(
        DispatchQueue::runMainUntil([&] { return sheet->model().suggestedHosts().size() == 3; }, 10s));
    g_signal_emit_by_name(sheet->hostSuggestionsButton().gobj(), "clicked");
    ASSERT_TRUE(
        DispatchQueue::runMainUntil([&] { return sheet->hostSuggestionsPopover().get_mapped(); }, 10s));
    tree = check("the host suggestions");
    saveSnapshot(GTK_WIDGET(sheet->hostSuggestionsPopover().gobj()), "editor-accessible-host-suggestions");
    const size_t list = AccessibilityTree::find(tree, "list", "Host Suggestions");
    ASSERT_LT(list, tree.size()) << AccessibilityTree::dump(tree);
    const auto rows = AccessibilityTree::subtree(tree, list);
    for (const char* host : {"prod", "DevServer", "web-admin"}) {
        EXPECT_TRUE(has(rows, "list item", host)) << host << " in\n" << AccessibilityTree::dump(tree);
    }
    // The heading above them is read as one, and is no choice: the keyboard
    // starts on the first host.
    const std::string heading = "Suggestions from ~/.ssh/config:";
    EXPECT_TRUE(has(tree, "heading", heading)) << AccessibilityTree::dump(tree);
    EXPECT_FALSE(has(rows, "list item", heading)) << AccessibilityTree::dump(tree);
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(sheet->gobj()));
    ASSERT_TRUE(focus && GTK_IS_LIST_BOX_ROW(focus)) << "the focus is not on a row";
    GtkWidget* focusedText = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(focus));
    ASSERT_TRUE(GTK_IS_LABEL(focusedText));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(focusedText)), "prod");
    // Picking a row fills the host field; the header fills nothing.
    sheet->pickHostSuggestion(0);
    EXPECT_EQ(sheet->hostEntry().get_text().raw(), "");
    g_signal_emit_by_name(sheet->hostSuggestionsButton().gobj(), "clicked");
    ASSERT_TRUE(
        DispatchQueue::runMainUntil([&] { return sheet->hostSuggestionsPopover().get_mapped(); }, 10s));
    g_signal_emit_by_name(sheet->hostSuggestionList().get_row_at_index(1)->gobj(), "activate");
    EXPECT_EQ(sheet->hostEntry().get_text().raw(), "DevServer");
    EXPECT_EQ(sheet->model().hostText(), "DevServer");
    EXPECT_TRUE(
        DispatchQueue::runMainUntil([&] { return !sheet->hostSuggestionsPopover().get_mapped(); }, 10s));
    g_signal_emit_by_name(sheet->cancelButton().gobj(), "clicked");

    // The password sheet of a connection.
    ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(view.gobj()), "server.connect", nullptr));
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return controller->passwordPromptWindow() != nullptr; }, 10s));
    tree = check("the password sheet");
    EXPECT_TRUE(has(tree, "dialog", "Enter the password for devbox"));
    EXPECT_TRUE(has(tree, "password text", "Password"));
    g_signal_emit_by_name(controller->passwordPromptWindow()->cancelButton().gobj(), "clicked");

    // The delete alert.
    gboolean handled = false;
    g_signal_emit_by_name(view.keyController()->gobj(), "key-pressed", GDK_KEY_Delete, 0u, GdkModifierType(0), &handled);
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return AlertSheet::lastPresented() != nullptr; }, 10s));
    tree = check("the delete alert");
    const auto deleteAlert =
        AccessibilityTree::subtree(tree, AccessibilityTree::find(tree, "alert", "Delete \"devbox\"?"));
    for (const char* response : {"Delete", "Cancel"}) {
        EXPECT_EQ(countOf(deleteAlert, "button", response), 1) << response << " once in\n"
                                                               << AccessibilityTree::dump(tree);
    }
    adw_message_dialog_response(AlertSheet::lastPresented(), "cancel");

    // The passphrase alert of a login.
    std::optional<std::optional<SecretText>> answer;
    spawn([](std::shared_ptr<ServerSelectionWindowController> asking,
             std::optional<std::optional<SecretText>>& answered) -> Task<void> {
        answered = co_await asking->promptForPassphrase();
    }(controller, answer));
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return controller->passphraseField() != nullptr; }, 10s));
    tree = check("the passphrase alert");
    const auto passphraseAlert =
        AccessibilityTree::subtree(tree, AccessibilityTree::find(tree, "alert", "Enter the passphrase"));
    EXPECT_TRUE(has(passphraseAlert, "password text", "Passphrase")) << AccessibilityTree::dump(tree);
    for (const char* response : {"Unlock", "Cancel"}) {
        EXPECT_EQ(countOf(passphraseAlert, "button", response), 1) << response << " once in\n"
                                                                   << AccessibilityTree::dump(tree);
    }
    adw_message_dialog_response(AlertSheet::lastPresented(), "cancel");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return answer.has_value(); }, 10s));
    controller->window().close();
    runPendingEvents();
}
