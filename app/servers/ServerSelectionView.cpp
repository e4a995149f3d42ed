/*
 * Builds the content of the Select Server window: a single-selection list of saved servers, with
 * an overlay text shown when it is empty, a context menu, key shortcuts, and Add and Edit buttons.
 * Each row, key and menu item acts on the selected row, whose index maps one to one onto
 * model_.servers() because refreshTable rebuilds every row from that vector in order. Changes go
 * through ServerListModel; afterwards the rows are rebuilt and a row is selected again. Callbacks
 * that may arrive after the view is gone check a watch on lifetime_, and the destructor renews
 * lifetime_ first.
 */
#include "app/servers/ServerSelectionView.h"

#include "app/servers/AlertSheet.h"
#include "app/servers/AccessibleName.h"
#include "app/servers/DialogPresentation.h"
#include "app/servers/SheetWindowTeardown.h"

namespace wendar {

// model_ refers to the password access object by reference, while passwords_ shares ownership of
// that object.
ServerSelectionView::ServerSelectionView(UserDefaults& defaults, std::shared_ptr<ServerPasswordAccess> passwords)
    : Gtk::Box(Gtk::Orientation::VERTICAL), model_(defaults, *passwords), passwords_(std::move(passwords)) {
    // This watch reads false once the destructor renews lifetime_, so a keyring failure that is
    // answered late shows no alert on a view that is gone.
    auto alive = lifetime_.watch();
    model_.onPasswordStoreError = [this, alive](const std::string& description) {
        if (alive) {
            showPasswordStoreError(description);
        }
    };

    tableView_.set_selection_mode(Gtk::SelectionMode::SINGLE);
    // A single click only selects a row; activation, which connects, needs a double click or
    // Return.
    tableView_.set_activate_on_single_click(false);
    setAccessibleName(tableView_, "Saved Servers");
    tableView_.add_css_class("navigation-sidebar");
    // The list outlives the other members while the view is taken apart: its
    // signals must not reach them then.
    tableView_.signal_row_selected().connect([this, alive](Gtk::ListBoxRow*) {
        if (alive) {
            updateSelectionState();
        }
    });
    tableView_.signal_row_activated().connect([this, alive](Gtk::ListBoxRow*) {
        if (alive) {
            connectSelectedServer();
        }
    });

    // Return and Delete act on the selected row before the list's own handling.
    auto keys = keyController_ = Gtk::EventControllerKey::create();
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType) {
            switch (keyval) {
            case GDK_KEY_Return:
            case GDK_KEY_KP_Enter:
                connectSelectedServer();
                // Returning true stops the key here, so the list does not act on it as well.
                return true;
            // BackSpace removes a server just as Delete does; both go through the confirmation
            // alert first.
            case GDK_KEY_BackSpace:
            case GDK_KEY_Delete:
            case GDK_KEY_KP_Delete:
                removeSelectedServer();
                return true;
            default:
                return false;
            }
        },
        false);
    tableView_.add_controller(keys);

    actions_ = Gio::SimpleActionGroup::create();
    // Menu entries reach these actions through the "server" prefix; updateSelectionState enables
    // them only while a row is selected.
    actions_->add_action("connect", [this] { connectSelectedServer(); });
    actions_->add_action("edit", [this] { editSelectedServer(); });
    actions_->add_action("remove", [this] { removeSelectedServer(); });
    insert_action_group("server", actions_);

    auto menu = Gio::Menu::create();
    auto top = Gio::Menu::create();
    top->append("Connect", "server.connect");
    top->append("Edit\u2026", "server.edit");
    auto bottom = Gio::Menu::create();
    bottom->append("Remove", "server.remove");
    menu->append_section(top);
    menu->append_section(bottom);
    contextMenu_ = std::make_unique<Gtk::PopoverMenu>(menu);
    // The right-click gesture sits on the list, so its x and y are in the list's coordinates,
    // which is where this popover is placed.
    contextMenu_->set_parent(tableView_);
    contextMenu_->set_has_arrow(false);
    auto rightClick = Gtk::GestureClick::create();
    rightClick->set_button(GDK_BUTTON_SECONDARY);
    rightClick->signal_pressed().connect([this](int, double x, double y) {
        // A 1×1 rectangle at the pointer makes the popover point at the click.
        contextMenu_->set_pointing_to(Gdk::Rectangle(int(x), int(y), 1, 1));
        contextMenu_->popup();
    });
    tableView_.add_controller(rightClick);

    scrollView_.set_child(tableView_);
    scrollView_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scrollView_.set_vexpand(true);
    scrollView_.set_size_request(-1, 220);
    emptyStateLabel_.set_text(ServerListModel::emptyStateText);
    emptyStateLabel_.add_css_class("dim-label");
    emptyStateLabel_.set_halign(Gtk::Align::CENTER);
    emptyStateLabel_.set_valign(Gtk::Align::CENTER);
    // The label lies over the list and must not take clicks meant for it.
    emptyStateLabel_.set_can_target(false);
    listArea_.set_child(scrollView_);
    setAccessibleName(listArea_, "Saved Servers");
    nameScrollBars(scrollView_, "Saved Servers");
    listArea_.add_overlay(emptyStateLabel_);
    append(listArea_);
    append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));

    auto* buttonBar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    buttonBar->set_margin_start(16);
    buttonBar->set_margin_end(16);
    buttonBar->set_margin_top(8);
    buttonBar->set_margin_bottom(12);
    addButton_.set_icon_name("list-add-symbolic");
    addButton_.set_tooltip_text("Add Server");
    setAccessibleName(addButton_, "Add Server");
    editButton_.set_icon_name("document-edit-symbolic");
    editButton_.set_tooltip_text("Edit Selected Server");
    setAccessibleName(editButton_, "Edit Selected Server");
    for (Gtk::Button* button : {&addButton_, &editButton_}) {
        button->set_has_frame(false);
        button->set_size_request(28, 28);
        button->add_css_class("accent");
        buttonBar->append(*button);
    }
    // Edit stays disabled until a row is selected; updateSelectionState keeps it in step.
    editButton_.set_sensitive(false);
    addButton_.signal_clicked().connect([this] { addServer(); });
    editButton_.signal_clicked().connect([this] { editSelectedServer(); });
    append(*buttonBar);

    model_.loadServers();
    refreshTable();
    if (!model_.servers().empty()) {
        selectRow(0);
    }
    // This runs even when there are no servers: it shows the empty text and disables the actions,
    // which selectRow would otherwise have done.
    updateSelectionState();
}

ServerSelectionView::~ServerSelectionView() {
    // Renewed first so that every watch handed out reads false before any member is destroyed.
    lifetime_.renew();
    if (contextMenu_) {
        // The popover was given a parent through set_parent, so it is unparented before
        // contextMenu_ destroys it.
        contextMenu_->unparent();
    }
    // Member widgets die in reverse order: detach each from its parent first.
    listArea_.remove_overlay(emptyStateLabel_);
    scrollView_.unset_child();
    listArea_.unset_child();
}

Gtk::Widget* ServerSelectionView::makeRow(const SavedServer& server) {
    auto* cell = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    cell->set_margin_start(12);
    cell->set_margin_end(16);
    cell->set_margin_top(8);
    cell->set_margin_bottom(8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("utilities-terminal-symbolic");
    icon->set_pixel_size(24);
    icon->add_css_class("accent");
    setAccessibleName(*icon, "terminal");
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_hexpand(true);
    texts->set_valign(Gtk::Align::CENTER);
    auto* nameLabel = Gtk::make_managed<Gtk::Label>(ServerListModel::rowName(server));
    nameLabel->set_xalign(0);
    nameLabel->set_ellipsize(Pango::EllipsizeMode::END);
    nameLabel->add_css_class("heading");
    texts->append(*nameLabel);
    const std::string detail = ServerListModel::rowDetail(server);
    // A server without detail text gets a row with a single line.
    if (!detail.empty()) {
        auto* detailLabel = Gtk::make_managed<Gtk::Label>(detail);
        detailLabel->set_xalign(0);
        detailLabel->set_ellipsize(Pango::EllipsizeMode::END);
        detailLabel->add_css_class("dim-label");
        texts->append(*detailLabel);
    }
    auto* accessory = Gtk::make_managed<Gtk::Label>(ServerListModel::rowAccessory(server));
    accessory->add_css_class("dim-label");
    accessory->add_css_class("caption");
    accessory->set_valign(Gtk::Align::CENTER);
    cell->append(*icon);
    cell->append(*texts);
    cell->append(*accessory);
    auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
    row->set_child(*cell);
    row->set_size_request(-1, 56);
    setAccessibleName(*row, ServerListModel::rowName(server).c_str());
    return row;
}

void ServerSelectionView::refreshTable() {
    // Keeps the selected index, not the server: the same index is selected after the rebuild.
    // Callers that reorder or remove rows clear the selection first.
    const auto selected = selectedRow();
    // Rows are removed from the front until get_row_at_index returns null.
    while (auto* row = tableView_.get_row_at_index(0)) {
        tableView_.remove(*row);
    }
    for (const SavedServer& server : model_.servers()) {
        tableView_.append(*makeRow(server));
    }
    if (selected) {
        selectRow(selected);
    }
}

std::optional<size_t> ServerSelectionView::selectedRow() const {
    const auto* row = tableView_.get_selected_row();
    if (!row) {
        return std::nullopt;
    }
    const int index = row->get_index();
    // An index outside model_.servers() yields none, so callers can index the vector directly.
    if (index < 0 || static_cast<size_t>(index) >= model_.servers().size()) {
        return std::nullopt;
    }
    return static_cast<size_t>(index);
}

void ServerSelectionView::selectRow(std::optional<size_t> row) {
    if (row) {
        // An index past the last row selects nothing, but the state below is still updated.
        if (auto* listRow = tableView_.get_row_at_index(int(*row))) {
            tableView_.select_row(*listRow);
        }
    }
    updateSelectionState();
}

void ServerSelectionView::updateSelectionState() {
    const bool hasRow = selectedRow().has_value();
    editButton_.set_sensitive(hasRow);
    emptyStateLabel_.set_visible(model_.servers().empty());
    // An empty list is no place to stop at, and neither is its scroller (which
    // takes the focus itself when the list does not, to scroll by keys): Tab
    // goes on to Add.
    scrollView_.set_can_focus(!model_.servers().empty());
    // Disabled actions grey out their menu entries and do nothing when activated.
    for (const char* name : {"connect", "edit", "remove"}) {
        if (auto action = std::dynamic_pointer_cast<Gio::SimpleAction>(actions_->lookup_action(name))) {
            action->set_enabled(hasRow);
        }
    }
}

// This is null until the view sits in a window; the editor and the alerts then do nothing.
Gtk::Window* ServerSelectionView::hostWindow() { return dynamic_cast<Gtk::Window*>(get_root()); }

void ServerSelectionView::editSelectedServer() {
    if (const auto row = selectedRow()) {
        presentEditor(model_.servers()[*row]);
    }
}

void ServerSelectionView::removeSelectedServer() {
    if (const auto row = selectedRow()) {
        confirmRemoval(model_.servers()[*row]);
    }
}

void ServerSelectionView::connectSelectedServer() {
    const auto row = selectedRow();
    if (!row || !onConnectRequest) {
        return;
    }
    // A copy is taken, so the callback may change the list without invalidating it. The password
    // is one typed for this server in this window, else none.
    const SavedServer server = model_.servers()[*row];
    std::optional<std::string> password;
    if (auto found = model_.transientPasswords().find(server.id); found != model_.transientPasswords().end()) {
        password = found->second;
    }
    onConnectRequest(server, std::move(password));
}

void ServerSelectionView::presentEditor(std::optional<SavedServer> server) {
    Gtk::Window* window = hostWindow();
    if (!window) {
        return;
    }
    // No server means Add; a server means Edit of that server.
    const auto mode = server ? ServerEditorModel::Mode::edit : ServerEditorModel::Mode::add;
    // Any open editor is closed first, so only one sheet exists at a time.
    endEditor();
    editorWindow_ = std::make_unique<ServerEditorSheet>(*window, mode, std::move(server), model_.servers(),
                                                        passwords_.get());
    auto alive = lifetime_.watch();
    editorWindow_->onComplete = [this, alive](ServerEditorModel::Result result) {
        if (!alive) {
            return;
        }
        endEditor();
        const SavedServer stored = model_.updateServer(std::move(result.server), result.password);
        // updateServer received its own copy of the password; this copy is overwritten with zeros
        // before its memory is freed.
        if (result.password) {
            std::fill(result.password->begin(), result.password->end(), '\0');
        }
        // Sorting may move the stored server, so reloadAndSelect finds it again by id, not by row.
        reloadAndSelect(stored.id);
    };
    editorWindow_->onCancel = [this, alive] {
        if (alive) {
            endEditor();
        }
    };
    // The host entry gets the first focus.
    presentDialog(editorWindow_->gobj(), GTK_WIDGET(editorWindow_->hostEntry().gobj()));
}

void ServerSelectionView::endEditor() {
    endSheetWindow(editorWindow_);
}

void ServerSelectionView::reloadAndSelect(const UUID& id) {
    const auto row = model_.reloadAndSelect(id);
    // The selection is cleared so that refreshTable does not reselect the old index, which after
    // sorting may hold another server; the model's row is selected instead.
    tableView_.unselect_all();
    refreshTable();
    selectRow(row);
    if (row) {
        if (auto* listRow = tableView_.get_row_at_index(int(*row))) {
            // Focus moves to the chosen row, so keys act on it at once.
            listRow->grab_focus();
        }
    }
}

void ServerSelectionView::showPasswordStoreError(const std::string& description) {
    if (Gtk::Window* window = hostWindow()) {
        // Without a window the failure is dropped.
        AlertSheet::presentOK(*window, "Unable to Store Password", description);
    }
}

void ServerSelectionView::confirmRemoval(const SavedServer& server) {
    Gtk::Window* window = hostWindow();
    if (!window) {
        return;
    }
    auto alive = lifetime_.watch();
    // The server is captured by value because the alert answers later, when its row index may no
    // longer point at it.
    AlertSheet::present(*window, ServerListModel::removalTitle(server), ServerListModel::removalDetail,
                        {{"delete", "Delete", true}, {"cancel", "Cancel"}},
                        [this, alive, server](const std::string& response) {
                            // Only the delete response acts, and only while the view is alive.
                            if (response != "delete" || !alive) {
                                return;
                            }
                            const auto next = model_.removeServer(server);
                            // Cleared for the same reason as in reloadAndSelect: the removed row's
                            // index must not be reselected. The model's next row is selected
                            // instead, or none when the list is empty.
                            tableView_.unselect_all();
                            refreshTable();
                            selectRow(next);
                        });
}

} // namespace wendar
