#pragma once

#include "platform/dispatch/LifetimeToken.h"
#include "app/servers/ServerEditorSheet.h"
#include "app/servers/ServerListModel.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace wendar {

// The content of the "Select Server" window: the saved servers as a
// one-column list with Add and Edit buttons below it, a context menu and the
// keys of the selected row (Return or keypad Enter connects, Delete or Forward
// Delete asks to remove). Presents the add/edit sheet and stores its result,
// confirms removals, and hands connect requests for the selected row to
// onConnectRequest. The list itself lives in ServerListModel.
//
// Main queue only; must sit in a window before sheets and alerts can show.
class ServerSelectionView : public Gtk::Box {
public:
    ServerSelectionView(UserDefaults& defaults, std::shared_ptr<ServerPasswordAccess> passwords);
    ~ServerSelectionView() override;

    // The connect request of the selected server with its in-memory password.
    std::function<void(SavedServer, std::optional<std::string>)> onConnectRequest;

    ServerListModel& model() { return model_; }

    // --- Actions (buttons, menu items and keys run them)
    void addServer() { presentEditor(std::nullopt); }
    void editSelectedServer();
    void removeSelectedServer();
    void connectSelectedServer();
    void presentEditor(std::optional<SavedServer> server);
    void confirmRemoval(const SavedServer& server);

    void reloadAndSelect(const UUID& id);
    void selectRow(std::optional<size_t> row);
    std::optional<size_t> selectedRow() const;

    // The open sheet, for tests that drive it.
    ServerEditorSheet* editorWindow() { return editorWindow_.get(); }
    Gtk::ListBox& tableView() { return tableView_; }
    Gtk::Button& addButton() { return addButton_; }
    Gtk::Button& editButton() { return editButton_; }
    Gtk::Label& emptyStateLabel() { return emptyStateLabel_; }
    Gtk::PopoverMenu& contextMenu() { return *contextMenu_; }
    Glib::RefPtr<Gio::SimpleActionGroup> actions() { return actions_; }
    // The list's key handling (Return, keypad Enter, Delete, Forward Delete).
    Glib::RefPtr<Gtk::EventControllerKey> keyController() { return keyController_; }

private:
    void refreshTable();
    void updateSelectionState();
    void endEditor();
    void showPasswordStoreError(const std::string& description);
    Gtk::Window* hostWindow();
    static Gtk::Widget* makeRow(const SavedServer& server);

    // First member, so it outlives the widgets that read it while they go.
    dispatch::LifetimeToken lifetime_;
    ServerListModel model_;
    std::shared_ptr<ServerPasswordAccess> passwords_;
    Gtk::Overlay listArea_;
    Gtk::ScrolledWindow scrollView_;
    Gtk::ListBox tableView_;
    Gtk::Label emptyStateLabel_;
    Gtk::Button addButton_;
    Gtk::Button editButton_;
    std::unique_ptr<Gtk::PopoverMenu> contextMenu_;
    Glib::RefPtr<Gio::SimpleActionGroup> actions_;
    Glib::RefPtr<Gtk::EventControllerKey> keyController_;
    std::unique_ptr<ServerEditorSheet> editorWindow_;
};

} // namespace wendar
