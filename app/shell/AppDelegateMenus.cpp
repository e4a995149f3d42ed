// The application's menu bar and the commands that its items send.

#include "app/servers/AccessibleName.h"
#include "app/servers/DialogPresentation.h"
#include "app/content/BrowserContentView.h"
#include "app/session/BrowserSession.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ApplicationResources.h"
#include "app/shell/BackendRepositoriesWindowController.h"
#include "app/shell/RevealInFileManager.h"
#include "app/shell/UpdaterDelegateBridge.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserTabPageView.h"
#include "app/window/BrowserWindowController.h"
#include "kestroframe/KestroframeDebugSettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Task.h"
#include "platform/ui/ConnectForObjectLifetime.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/update/Updater.h"
#include "shared/KestroProcessesClient.h"

#include <adwaita.h>
#include <gtkmm/applicationwindow.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace wendar {

namespace fs = std::filesystem;

namespace {

// Each item names an action in the application's "app." namespace; the add helper in
// installApplicationMenus registers every action under the same bare name, so the two strings must
// match.
Glib::RefPtr<Gio::MenuItem> menuItem(const std::string& title, const std::string& action) {
    return Gio::MenuItem::create(title, "app." + action);
}

// Reads the label of the menu's item at index as a copied string and frees GLib's copy. An item
// without a string label gives an empty string, which never equals "File" or "Window" and never
// contains "New Tab".
std::string itemLabel(const Glib::RefPtr<Gio::Menu>& menu, int index) {
    gchar* label = nullptr;
    if (!g_menu_model_get_item_attribute(G_MENU_MODEL(menu->gobj()), index, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
        return {};
    }
    std::string text = label;
    g_free(label);
    return text;
}

// The window makes its menu bar and its menus itself, which screen readers
// would read by their type names, and which would keep the keyboard once a
// menu has closed.
void nameMenuBar(GtkWidget* widget) {
    // Searches depth first. Once the menu bar turns up, the loop that found it returns, so that
    // parent's later children are not visited. Callers one level up still go on through their own
    // children.
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_POPOVER_MENU_BAR(child)) {
            setAccessibleName(child, "Menu Bar");
            // Focus can only be handed back when the menu bar sits in a window. A menu bar not yet
            // rooted in one is named but left without that handling.
            if (auto* root = gtk_widget_get_root(child); root && GTK_IS_WINDOW(root)) {
                returnFocusFromMenuBar(GTK_WINDOW(root), child);
            }
            // Each title holds its menu.
            for (GtkWidget* item = gtk_widget_get_first_child(child); item; item = gtk_widget_get_next_sibling(item)) {
                // A title item's children are its label and its popover. When there is more than
                // one label, the last one gives the title.
                std::string title;
                GtkWidget* menu = nullptr;
                for (GtkWidget* part = gtk_widget_get_first_child(item); part; part = gtk_widget_get_next_sibling(part)) {
                    if (GTK_IS_POPOVER(part)) {
                        menu = part;
                    } else if (GTK_IS_LABEL(part)) {
                        title = gtk_label_get_text(GTK_LABEL(part));
                    }
                }
                // A title without a popover names nothing; a popover found without a label is
                // named with an empty title.
                if (menu) {
                    namePopover(menu, title);
                }
            }
            return;
        }
        // Not the menu bar: its subtree is searched instead.
        nameMenuBar(child);
    }
}

// The title of the first window title inside the widget that has one, or null.
const char* windowTitleWithin(GtkWidget* widget) {
    // An empty title counts as none, so the search goes on through the remaining children.
    // Children are visited in order, depth first, so the first titled one wins.
    if (ADW_IS_WINDOW_TITLE(widget)) {
        const char* title = adw_window_title_get_title(ADW_WINDOW_TITLE(widget));
        return title && *title ? title : nullptr;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (const char* title = windowTitleWithin(child)) {
            return title;
        }
    }
    return nullptr;
}

// The title of the About window's page that holds the widget: the nearest
// enclosing part with a titled header.
std::string aboutPageTitle(GtkWidget* widget) {
    // Starts at the parent, so a window title inside the widget itself is not used. "About Wendar"
    // is the answer when no ancestor holds a titled header, as for a widget not yet in the window.
    for (GtkWidget* part = gtk_widget_get_parent(widget); part; part = gtk_widget_get_parent(part)) {
        if (const char* title = windowTitleWithin(part)) {
            return title;
        }
    }
    return "About Wendar";
}

// A list of the About window by the rows it shows ("Details", "Legal"): its
// lists have no titles of their own, and one name for all would not tell them
// apart.
std::string aboutListName(GtkWidget* list) {
    // Visible preference rows are joined in their order, each after ", ". For example, rows
    // "Details" and "Legal" give "Details, Legal". Hidden rows and other children add nothing.
    std::string name;
    for (GtkWidget* row = gtk_widget_get_first_child(list); row; row = gtk_widget_get_next_sibling(row)) {
        if (ADW_IS_PREFERENCES_ROW(row) && gtk_widget_get_visible(row)) {
            std::string title = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
            // A title that uses underlines loses every underscore, so "_Website" is read as
            // "Website".
            if (adw_preferences_row_get_use_underline(ADW_PREFERENCES_ROW(row))) {
                std::erase(title, '_');
            }
            name += (name.empty() ? "" : ", ") + title;
        }
    }
    // A list with no visible titled rows falls back to the title of the page it sits on.
    return name.empty() ? aboutPageTitle(list) : name;
}

// The About window is built by libadwaita from parts of its own that screen
// readers would read by their type names or by the ids of its pages
// ("whatsnew", "regular"): its pages, their titles, back buttons, scrolled
// lists and the debugging information's text and buttons.
void nameAboutWindowParts(GtkWidget* widget) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        // Some parts are matched by the name of their GType as a string rather than by a type
        // check.
        const std::string_view type = G_OBJECT_TYPE_NAME(child);
        // This test is on the parent, not the child. Each child of a stack gets its label on its
        // GtkStackPage here and still passes through the chain below.
        if (GTK_IS_STACK(widget)) {
            // A page by the title it shows; the window's title bar, laid out
            // two ways, as what it is.
            const char* shown = GTK_IS_HEADER_BAR(child) ? "Title Bar" : windowTitleWithin(child);
            if (shown) {
                gtk_accessible_update_property(GTK_ACCESSIBLE(gtk_stack_get_page(GTK_STACK(widget), child)),
                                               GTK_ACCESSIBLE_PROPERTY_LABEL, shown, -1);
            } else {
                // A page with neither a header bar nor a titled window title gets the generic name
                // "Page".
                nameStackPage(widget, child, "Page");
            }
        }
        // Every branch that ends in continue names or hides the part and skips its children. All
        // other children, named or not, are searched further at the end of the loop.
        if (type == "AdwLeaflet") {
            setAccessibleName(child, "About Wendar");
        } else if (ADW_IS_WINDOW_TITLE(child)) {
            const char* title = adw_window_title_get_title(ADW_WINDOW_TITLE(child));
            if (title && *title) {
                setAccessibleName(child, title);
            } else {
                // An untitled window title has nothing to read, so it and its children are hidden.
                hideFromScreenReaders(child);
                continue;
            }
        } else if (GTK_IS_BUTTON(child) && GTK_IS_IMAGE(gtk_button_get_child(GTK_BUTTON(child)))) {
            const char* icon = gtk_image_get_icon_name(GTK_IMAGE(gtk_button_get_child(GTK_BUTTON(child))));
            if (icon && std::string_view(icon).starts_with("go-previous")) {
                setAccessibleName(child, "Back");
            }
        } else if (type == "AdwClampScrollable" || GTK_IS_TEXT_VIEW(child)) {
            // The release notes, the debugging information: each by its page's title.
            setAccessibleName(child, aboutPageTitle(child).c_str());
        } else if (GTK_IS_ACTION_BAR(child)) {
            setAccessibleName(child, "Debugging Information Actions");
        } else if (GTK_IS_LIST_BOX(child)) {
            setAccessibleName(child, aboutListName(child).c_str());
        } else if (GTK_IS_SCROLLBAR(child)) {
            // Vertical scrollbars are "Scroll Page" and horizontal ones "Scroll Page Sideways".
            // Their inner drawing parts are hidden and not searched.
            const bool vertical = gtk_orientable_get_orientation(GTK_ORIENTABLE(child)) == GTK_ORIENTATION_VERTICAL;
            setAccessibleName(child, vertical ? "Scroll Page" : "Scroll Page Sideways");
            hideDrawingParts(child);
            continue;
        } else if (GTK_IS_IMAGE(child) && gtk_widget_get_ancestor(child, GTK_TYPE_LIST_BOX_ROW)) {
            hideFromScreenReaders(child); // the row's arrow; the row's title says where it leads
            continue;
        }
        nameAboutWindowParts(child);
    }
}

} // namespace

// Builds the menu model, registers an action for every command, binds the shortcuts and then shows
// the menu bar. installOpenLocationMenuItem and installDevelopMenu both edit mainMenu afterwards
// and do nothing until this has run.
void AppDelegate::installApplicationMenus() {
    mainMenu = Gio::Menu::create();

    // Each section is drawn with a separator between it and the next one.
    auto appMenu = Gio::Menu::create();
    auto aboutSection = Gio::Menu::create();
    aboutSection->append_item(menuItem("About Wendar", "showAboutPanel"));
    aboutSection->append_item(menuItem("Check for Updates…", "checkForUpdates"));
    appMenu->append_section(aboutSection);
    auto settingsSection = Gio::Menu::create();
    settingsSection->append_item(menuItem("Settings…", "showPreferences"));
    appMenu->append_section(settingsSection);
    auto quitSection = Gio::Menu::create();
    quitSection->append_item(menuItem("Quit Wendar", "quit"));
    appMenu->append_section(quitSection);
    mainMenu->append_submenu("Wendar", appMenu);

    auto fileMenu = Gio::Menu::create();
    fileMenu->append_item(menuItem("New Window", "newDocument"));
    fileMenu->append_item(menuItem("New Tab", "newTab"));
    fileMenu->append_item(menuItem("Close Window", "closeWindow"));
    fileMenu->append_item(menuItem("Close Tab", "closeTab"));
    mainMenu->append_submenu("File", fileMenu);

    auto windowMenu = Gio::Menu::create();
    auto minimizeSection = Gio::Menu::create();
    minimizeSection->append_item(menuItem("Minimize", "minimizeWindow"));
    windowMenu->append_section(minimizeSection);
    auto tabsSection = Gio::Menu::create();
    tabsSection->append_item(menuItem("Show Previous Tab", "showPreviousTab"));
    tabsSection->append_item(menuItem("Show Next Tab", "showNextTab"));
    tabsSection->append_item(menuItem("Show All Tabs", "showAllTabs"));
    windowMenu->append_section(tabsSection);
    mainMenu->append_submenu("Window", windowMenu);

    auto helpMenu = Gio::Menu::create();
    helpMenu->append_item(menuItem("Wendar Help", "openHelp"));
    mainMenu->append_submenu("Help", helpMenu);

    // Every command becomes a stateless action that ignores its parameter and calls the member
    // through its pointer on this delegate. The Develop menu's actions are registered here, before
    // installDevelopMenu adds their items.
    auto add = [this](const char* name, void (AppDelegate::*command)()) {
        auto action = Gio::SimpleAction::create(name);
        action->signal_activate().connect([this, command](const Glib::VariantBase&) { (this->*command)(); });
        application_->add_action(action);
    };
    add("newDocument", &AppDelegate::newDocument);
    add("newTab", &AppDelegate::newTab);
    add("showAllTabs", &AppDelegate::showAllTabs);
    add("closeTab", &AppDelegate::closeTab);
    add("closeWindow", &AppDelegate::closeWindow);
    add("minimizeWindow", &AppDelegate::minimizeWindow);
    add("showPreviousTab", &AppDelegate::showPreviousTab);
    add("showNextTab", &AppDelegate::showNextTab);
    add("focusAddressBar", &AppDelegate::focusAddressBar);
    add("showWebInspector", &AppDelegate::showWebInspector);
    add("showJavaScriptConsole", &AppDelegate::showJavaScriptConsole);
    add("showPageResources", &AppDelegate::showPageResources);
    add("emptyCaches", &AppDelegate::emptyCaches);
    add("rerunKestroAgent", &AppDelegate::rerunKestroAgent);
    add("installKestroframeDevKit", &AppDelegate::installKestroframeDevKit);
    add("showAboutPanel", &AppDelegate::showAboutPanel);
    add("openHelp", &AppDelegate::openHelp);
    add("checkForUpdates", &AppDelegate::checkForUpdates);
    add("showPreferences", &AppDelegate::showPreferences);
    // When the application already has a "quit" action, it keeps its own handler. The Control+Q
    // shortcut below then goes to that action.
    if (!application_->lookup_action("quit")) {
        add("quit", &AppDelegate::quitApplication);
    }

    // Clicking a switch item flips it through the command, which sets the mark.
    debugModeMenuItem = Gio::SimpleAction::create_bool("toggleKestroframeDebugMode",
                                                       KestroframeDebugSettings::isDebugModeEnabled());
    debugModeMenuItem->signal_activate().connect([this](const Glib::VariantBase&) { toggleKestroframeDebugMode(); });
    application_->add_action(debugModeMenuItem);
    installUpdatesImmediatelyMenuItem =
        Gio::SimpleAction::create_bool("toggleInstallUpdatesImmediately", installUpdatesImmediately);
    installUpdatesImmediatelyMenuItem->signal_activate().connect(
        [this](const Glib::VariantBase&) { toggleInstallUpdatesImmediately(); });
    application_->add_action(installUpdatesImmediatelyMenuItem);

    // Shortcuts bind to the "app."-prefixed action names, so they work in any of the application's
    // windows.
    application_->set_accel_for_action("app.newDocument", "<Control>n");
    application_->set_accel_for_action("app.newTab", "<Control>t");
    // Shift turns the backslash key into "bar" on most layouts (US among them),
    // and GTK matches the key it produced: both names take the same key press.
    application_->set_accels_for_action("app.showAllTabs", {"<Control><Shift>backslash", "<Control>bar"});
    application_->set_accel_for_action("app.closeTab", "<Control>w");
    application_->set_accel_for_action("app.closeWindow", "<Control><Shift>w");
    application_->set_accel_for_action("app.minimizeWindow", "<Control>m");
    application_->set_accel_for_action("app.showPreviousTab", "<Control><Shift>Tab");
    application_->set_accel_for_action("app.showNextTab", "<Control>Tab");
    application_->set_accel_for_action("app.showPreferences", "<Control>comma");
    application_->set_accel_for_action("app.quit", "<Control>q");
    application_->set_accel_for_action("app.focusAddressBar", "<Control>l");
    application_->set_accel_for_action("app.showWebInspector", "<Control><Alt>i");
    application_->set_accel_for_action("app.showJavaScriptConsole", "<Control><Alt>c");
    application_->set_accel_for_action("app.showPageResources", "<Control><Alt>a");
    application_->set_accel_for_action("app.emptyCaches", "<Control><Alt>e");

    // Setting the menubar makes the model available; the lambda below decides which windows show
    // it.
    application_->set_menubar(mainMenu);
    // GTK shows an application's menu bar only in the windows that ask for it.
    auto showMenuBar = [](Gtk::Window* window) {
        // Only application windows can show the menu bar; other Gtk::Window kinds are passed over.
        if (auto* applicationWindow = dynamic_cast<Gtk::ApplicationWindow*>(window)) {
            applicationWindow->set_show_menubar(true);
            // The window makes its menu bar once it is shown.
            applicationWindow->signal_map().connect(
                [applicationWindow] { nameMenuBar(GTK_WIDGET(applicationWindow->gobj())); });
        }
    };
    // Windows that already exist are handled now, and later ones through window_added. The server
    // selection window is created on a later turn of the main loop, so it arrives through the
    // signal.
    for (Gtk::Window* window : application_->get_windows()) {
        showMenuBar(window);
    }
    application_->signal_window_added().connect(showMenuBar);
}

// Inserts "Open Location..." just after the File menu's "New Tab" item. It does nothing without a
// menu bar, without a "File" item, or when that item's submenu is not a GMenu.
void AppDelegate::installOpenLocationMenuItem() {
    if (!mainMenu) {
        return;
    }
    Glib::RefPtr<Gio::Menu> fileMenu;
    for (int index = 0; index < mainMenu->get_n_items(); ++index) {
        if (itemLabel(mainMenu, index) == "File") {
            // g_menu_model_get_item_link returns a new reference. It is adopted here and then
            // handed to the wrapper, so the reference is dropped exactly once.
            auto link = ui::ObjectPtr<GMenuModel>::adopt(
                g_menu_model_get_item_link(G_MENU_MODEL(mainMenu->gobj()), index, G_MENU_LINK_SUBMENU));
            if (link && G_IS_MENU(link.get())) {
                fileMenu = Glib::wrap(G_MENU(link.release())); // takes the reference
            }
            break;
        }
    }
    if (!fileMenu) {
        return;
    }
    // The default position is 1, after the first item. The match is on a substring, so any label
    // containing "New Tab" counts.
    int insertion = 1;
    for (int index = 0; index < fileMenu->get_n_items(); ++index) {
        if (itemLabel(fileMenu, index).find("New Tab") != std::string::npos) {
            insertion = index + 1;
            break;
        }
    }
    // With the File menu built above, "New Tab" is at 1, so the new item goes to 2, before "Close
    // Window". In an empty File menu the position is clamped to 0.
    insertion = std::min(insertion, fileMenu->get_n_items());
    fileMenu->insert_item(insertion, menuItem("Open Location...", "focusAddressBar"));
}

// Builds the Develop menu, one section per group, and places it in front of the Window menu.
void AppDelegate::installDevelopMenu() {
    if (!mainMenu) {
        return;
    }
    auto develop = Gio::Menu::create();
    auto section = [&](std::initializer_list<std::pair<const char*, const char*>> items) {
        auto part = Gio::Menu::create();
        for (const auto& [title, action] : items) {
            part->append_item(menuItem(title, action));
        }
        develop->append_section(part);
    };
    // Sections stand for the separators between the groups.
    section({{"Show Web Inspector", "showWebInspector"},
             {"Show JavaScript Console", "showJavaScriptConsole"},
             {"Show Page Resources", "showPageResources"}});
    section({{"Empty Caches", "emptyCaches"}});
    section({{"Enable Debug Mode", "toggleKestroframeDebugMode"},
             {"Install Backend Updates Immediately", "toggleInstallUpdatesImmediately"}});
    section({{"Restart kestroagent", "rerunKestroAgent"}});
    section({{"Install Kestroframe Dev Kit…", "installKestroframeDevKit"}});
    // The marks are set from the current values, read again here.
    if (debugModeMenuItem) {
        debugModeMenuItem->set_state(Glib::Variant<bool>::create(KestroframeDebugSettings::isDebugModeEnabled()));
    }
    if (installUpdatesImmediatelyMenuItem) {
        installUpdatesImmediatelyMenuItem->set_state(Glib::Variant<bool>::create(installUpdatesImmediately));
    }

    // With no "Window" item, Develop goes before the last item, or at 0 in an empty menu. With the
    // menus built above (Wendar, File, Window, Help), "Window" is at 2, giving Wendar, File,
    // Develop, Window, Help.
    const int count = mainMenu->get_n_items();
    int insertion = std::max(count - 1, 0);
    for (int index = 0; index < count; ++index) {
        if (itemLabel(mainMenu, index) == "Window") {
            insertion = index;
            break;
        }
    }
    mainMenu->insert_submenu(insertion, "Develop", develop);
}

// Called by the debug-mode notification's observer and after the toggle command. It does nothing
// until installApplicationMenus has made the action.
void AppDelegate::handleDebugModePreferenceDidChange() {
    if (debugModeMenuItem) {
        debugModeMenuItem->set_state(Glib::Variant<bool>::create(KestroframeDebugSettings::isDebugModeEnabled()));
    }
}

// The key window must be a tab group window. Its selected page is matched against each
// controller's tab page, so this is null for other windows, or when no page is selected or
// matched.
BrowserWindowController* AppDelegate::keyBrowserWindowController() const {
    auto* group = dynamic_cast<BrowserTabGroupWindow*>(application_->get_active_window());
    if (!group) {
        return nullptr;
    }
    AdwTabPage* selected = adw_tab_view_get_selected_page(group->tabView());
    for (const auto& controller : browserWindowControllers) {
        if (controller->tabPage() == selected) {
            return controller.get();
        }
    }
    return nullptr;
}

// Null whenever there is no key browser window controller.
BrowserContentView* AppDelegate::keyContentView() const {
    auto* controller = keyBrowserWindowController();
    return controller ? BrowserContentView::of(controller->contentView()) : nullptr;
}

// Without a key browser window this command does nothing, and so do the four Develop commands
// below.
void AppDelegate::focusAddressBar() {
    if (auto* controller = keyBrowserWindowController()) {
        controller->tabPageView().addressBar().beginEditing();
    }
}

// Each Develop command goes to the key window's content view and is dropped when there is none.
void AppDelegate::showWebInspector() {
    if (auto* view = keyContentView()) {
        view->showWebInspector();
    }
}

void AppDelegate::showJavaScriptConsole() {
    if (auto* view = keyContentView()) {
        view->showJavaScriptConsole();
    }
}

void AppDelegate::showPageResources() {
    if (auto* view = keyContentView()) {
        view->showPageResources();
    }
}

void AppDelegate::emptyCaches() {
    if (auto* view = keyContentView()) {
        view->emptyCaches();
    }
}

// The mark is read back from the setting after the change, so it shows what the setting holds.
void AppDelegate::toggleKestroframeDebugMode() {
    KestroframeDebugSettings::setDebugModeEnabled(!KestroframeDebugSettings::isDebugModeEnabled());
    handleDebugModePreferenceDidChange();
}

// The new value is stored under the defaults key that applicationDidFinishLaunching reads, so it
// carries over to the next launch. Turning it off only updates the value and the mark.
void AppDelegate::toggleInstallUpdatesImmediately() {
    installUpdatesImmediately = !installUpdatesImmediately;
    UserDefaults::standard().set(DefaultsValue(installUpdatesImmediately), installUpdatesImmediatelyDefaultsKey);
    if (installUpdatesImmediatelyMenuItem) {
        installUpdatesImmediatelyMenuItem->set_state(Glib::Variant<bool>::create(installUpdatesImmediately));
    }
    if (!installUpdatesImmediately) {
        return;
    }
    // Each live session's reload runs at its own later turn. The weak pointer skips a session that
    // has ended by then.
    for (const auto& session : sessions_.sessions()) {
        DispatchQueue::main().async([weak = std::weak_ptr<BrowserSession>(session)] {
            if (auto session = weak.lock()) {
                session->reloadBackendRepositories(std::nullopt, true);
            }
        });
    }
}

void AppDelegate::rerunKestroAgent() {
    if (auto* controller = keyBrowserWindowController(); controller && controller->session) {
        controller->session->startAgentAutoUpdate();
    }
}

namespace {

// The install runs in the processes service. An empty path and a thrown error both become failure
// text, so exactly one of the two alerts shows.
Task<void> installDevKit(AppDelegate* shell, dispatch::LifetimeToken::Watch alive) {
    std::string path;
    std::string failure;
    try {
        path = co_await KestroProcessesClient().installKestroframeDevKit();
        if (path.empty()) {
            failure = "No path returned";
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // The await may outlast the delegate. The watch is checked before the shell is touched, and
    // when the delegate has gone no alert is shown.
    if (!alive) {
        co_return;
    }
    if (failure.empty()) {
        shell->showDevKitInstalledAlertFor(path);
    } else {
        shell->showDevKitInstallFailedAlertFor(failure);
    }
}

} // namespace

void AppDelegate::installKestroframeDevKit() {
    // The watch is taken now, at the command, and the install starts at the next turn only if the
    // delegate still lives then.
    DispatchQueue::main().async([this, watch = watch()] {
        if (watch) {
            spawn(installDevKit(this, watch));
        }
    });
}

// Builds a modal message dialog on the active window, or none. Responses are named "0", "1", … in
// button order, and each name indexes the handler of that button.
void AppDelegate::showAlert(const std::string& message, const std::string& detail, bool critical,
                            std::vector<std::pair<std::string, std::function<void()>>> buttons) {
    GtkWindow* parent = application_->get_active_window() ? application_->get_active_window()->gobj() : nullptr;
    GtkWidget* dialog = GTK_WIDGET(newAlert(parent, message, detail));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    std::vector<std::function<void()>> handlers;
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        const std::string id = std::to_string(index);
        adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), id.c_str(), buttons[index].first.c_str());
        handlers.push_back(std::move(buttons[index].second));
    }
    // Every caller here passes at least one button. The last button is the close response, the one
    // Escape gives, and is also the default unless the alert is critical, where the first is.
    const std::string last = std::to_string(buttons.size() - 1);
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), critical ? "0" : last.c_str());
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), last.c_str());
    if (critical) {
        adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "0", ADW_RESPONSE_DEFAULT);
    }
    // The handlers live in the signal's closure for as long as the dialog exists. The response
    // name is turned back into an index, and an empty handler, like the OK buttons' {}, does
    // nothing.
    ui::connectForObjectLifetime<void(AdwMessageDialog*, const char*)>(
        dialog, "response", [handlers = std::move(handlers)](AdwMessageDialog*, const char* response) {
            std::size_t index = std::stoul(response);
            if (index < handlers.size() && handlers[index]) {
                handlers[index]();
            }
        });
    // The weak pointer sets lastAlert_ back to null once the dialog is finalized. A newer alert
    // replaces it first.
    lastAlert_ = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&lastAlert_));
    nameResponseButtons(GTK_WIDGET(dialog));
    presentDialog(GTK_WINDOW(dialog));
}

// The manifest sits in the install folder: "/tmp/Kit" gives "/tmp/Kit/Package.swift", opened as a
// file URI. openURL sends file: addresses to the desktop's handler rather than the browser.
void AppDelegate::showDevKitInstalledAlertFor(const std::string& path) {
    const fs::path manifest = fs::path(path) / "Package.swift";
    // openURL is copied into the button as it is now, so a later replacement does not reach this
    // alert. OK, the last button, is its default and close response.
    auto open = openURL;
    showAlert("Dev Kit Installed",
              "KestroframeDevKit has been installed to:\n" + path +
                  "\n\nOpen Package.swift in Xcode to build a debuggable KestroContent.",
              false,
              {{"Open in Xcode", [open, manifest] { open(Glib::filename_to_uri(manifest.string())); }},
               {"Reveal in File Manager", [path] { revealInFileManager(path); }},
               {"OK", {}}});
}

// Critical, so its one OK button is both the default and the close response.
void AppDelegate::showDevKitInstallFailedAlertFor(const std::string& description) {
    showAlert("Installation Failed", "Failed to install KestroframeDevKit: " + description, true, {{"OK", {}}});
}

// An About window that still exists is presented again. The weak pointer clears aboutWindow_ once
// the window is finalized, and the next call builds a new one.
void AppDelegate::showAboutPanel() {
    if (aboutWindow_) {
        presentDialog(GTK_WINDOW(aboutWindow_));
        return;
    }
    GtkWidget* about = adw_about_window_new();
    AdwAboutWindow* window = ADW_ABOUT_WINDOW(about);
    adw_about_window_set_application_name(window, "Wendar");
    // Without an installed icon the window would show a broken image.
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gdk_display_get_default()), applicationID)) {
        adw_about_window_set_application_icon(window, applicationID);
    }
    adw_about_window_set_version(window, aboutVersionText(WENDAR_VERSION, WENDAR_BUILD_NUMBER).c_str());
    const fs::path acknowledgments = applicationResourcesFolder() / "acknowledgments.txt";
    std::error_code error;
    // The error_code overload means a file that cannot be checked counts as absent rather than
    // throwing. The website, comment, link and legal section are all added only when the file
    // exists.
    if (fs::is_regular_file(acknowledgments, error)) {
        adw_about_window_set_website(window, productWebSite);
        adw_about_window_set_comments(window, "Wendar uses open-source software.");
        adw_about_window_add_link(window, "View acknowledgments.txt",
                                  Glib::filename_to_uri(acknowledgments.string()).c_str());
        // The whole file is read into the legal section's text.
        std::ifstream text(acknowledgments);
        std::string credits((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
        adw_about_window_add_legal_section(window, "Acknowledgments", nullptr, GTK_LICENSE_CUSTOM, credits.c_str());
    }
    if (auto* parent = application_->get_active_window()) {
        gtk_window_set_transient_for(GTK_WINDOW(about), parent->gobj());
    }
    // Makes it one of the application's windows, so window_added gives it the menu bar handling
    // above.
    gtk_window_set_application(GTK_WINDOW(about), application_->gobj());
    nameResponseButtons(about);
    // The parts are named before the window is first presented.
    nameAboutWindowParts(about);
    aboutWindow_ = about;
    g_object_add_weak_pointer(G_OBJECT(about), reinterpret_cast<gpointer*>(&aboutWindow_));
    presentDialog(GTK_WINDOW(about));
}

// For example, ("1.2", "45") gives "Version 1.2 (Build 45)", ("1.2", "1.2") gives "Version 1.2",
// and ("", "45") gives "".
std::string AppDelegate::aboutVersionText(const std::string& shortVersion, const std::string& build) {
    if (shortVersion.empty()) {
        return {};
    }
    std::string text = "Version " + shortVersion;
    if (!build.empty() && build != shortVersion) {
        text += " (Build " + build + ")";
    }
    return text;
}

// openURL can be emptied. Calling an empty std::function throws, so it is checked first.
void AppDelegate::openHelp() {
    if (openURL) {
        openURL(helpPageAddress);
    }
}

// Made once, on first use; applicationDidFinishLaunching calls this, so automatic checks start at
// launch. The bridge is made first because the updater is given it.
Updater& AppDelegate::updaterController() {
    if (!updater_) {
        updaterDelegate_ = std::make_unique<UpdaterDelegateBridge>(updateFeed);
        updater_ = std::make_unique<Updater>(*updaterDelegate_);
        // 86400 seconds is one automatic check a day.
        updater_->setUpdateCheckInterval(std::chrono::seconds(86400));
        updater_->setAutomaticallyChecksForUpdates(true);
    }
    return *updater_;
}

void AppDelegate::checkForUpdates() {
    // The trigger is set in the feed before the check starts.
    updateFeed.currentUpdateTrigger = UpdateFeed::UpdateTrigger::userInitiated;
    updaterController().checkForUpdates([this](bool loaded) {
        // The feed's content is not read here: the user learns only whether it was reached.
        if (loaded) {
            // A reached feed gives a plain alert; an unreachable one gives a critical alert.
            showAlert("Update Feed Reached", "Wendar reached its update feed.", false, {{"OK", {}}});
        } else {
            showAlert("Update Check Failed", "Wendar could not reach its update feed.", true, {{"OK", {}}});
        }
    });
}

// Ends the application's run. Its shutdown signal then calls applicationWillTerminate, which ends
// the sessions.
void AppDelegate::quitApplication() { application_->quit(); }

void AppDelegate::showPreferences() {
    // Made once; a later call shows the existing window again.
    if (!preferencesWindowController) {
        preferencesWindowController = std::make_unique<BackendRepositoriesWindowController>();
        // The window's own accelerators and the application's hold.
        application_->add_window(preferencesWindowController->window());
        // Runs from the main loop after the close. The controller owns this very
        // callback, so it is dropped once the callback has returned.
        preferencesWindowController->onClose = [this] {
            // Releasing clears preferencesWindowController at once, so a showPreferences during
            // that turn builds a new window.
            std::shared_ptr<BackendRepositoriesWindowController> closing(preferencesWindowController.release());
            DispatchQueue::main().async([closing] {});
        };
    }
    preferencesWindowController->show();
}

} // namespace wendar
