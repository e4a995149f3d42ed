/*
 * Builds the settings pane that edits the backend repository list: a local-backends switch, one
 * text entry per repository row, and Reset, Remove and Add buttons. repositoryStrings_ is the
 * working copy and matches the rows by index. Each action changes it, rebuilds the rows through
 * reloadRepositoryTable, and stores the whole list through BackendRepositorySettings::shared().
 * reloading_ is raised while rows are torn down, rebuilt or focused by the code itself, so the
 * focus handlers don't treat those events as user edits or clicks. Each row's handlers capture its
 * index, so the rows are rebuilt whenever the list changes shape.
 */
#include "app/shell/BackendRepositoriesViewController.h"

#include "app/servers/AccessibleName.h"
#include "app/session/BackendRepositorySettings.h"

namespace wendar {

BackendRepositoriesViewController::BackendRepositoriesViewController()
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      localBackendsCheckbox("Enable local backends (beta)"),
      descriptionLabel("Configure backend repositories. Changes take effect when you finish editing."),
      addButton("Add"),
      removeButton("Remove"),
      resetButton("Reset to Default") {
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    repositoryStrings_ = settings.storedRepositoryStrings();
    // The stored value is set before the toggled handler is connected below, so loading it doesn't
    // run localBackendsCheckboxChanged.
    localBackendsCheckbox.set_active(settings.defaults.boolean(settings.localBackendsEnabledKey));

    set_margin(20);
    set_spacing(0);

    localBackendsCheckbox.set_halign(Gtk::Align::START);
    localBackendsCheckbox.signal_toggled().connect([this] { localBackendsCheckboxChanged(); });
    hideDrawingParts(localBackendsCheckbox);
    append(localBackendsCheckbox);

    descriptionLabel.add_css_class("dim-label");
    descriptionLabel.set_wrap(true);
    descriptionLabel.set_wrap_mode(Pango::WrapMode::WORD);
    descriptionLabel.set_lines(3);
    descriptionLabel.set_ellipsize(Pango::EllipsizeMode::END);
    descriptionLabel.set_xalign(0);
    descriptionLabel.set_margin_top(16);
    append(descriptionLabel);

    tableView.set_selection_mode(Gtk::SelectionMode::SINGLE);
    tableView.add_css_class("boxed-list");
    tableView.set_valign(Gtk::Align::START);
    setAccessibleName(tableView, "Backend repositories");
    tableView.signal_selected_rows_changed().connect([this] { updateRemoveButton(); });
    scrollView.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scrollView.set_has_frame(false);
    scrollView.set_child(tableView);
    nameScrollBars(scrollView, "Backend Repositories");
    scrollView.set_vexpand(true);
    scrollView.set_margin_top(12);
    scrollView.set_margin_bottom(12);
    append(scrollView);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    resetButton.signal_clicked().connect([this] { resetRepositories(); });
    removeButton.signal_clicked().connect([this] { removeRepository(); });
    addButton.signal_clicked().connect([this] { addRepository(); });
    // Stays disabled until a row is selected; updateRemoveButton keeps it in step after that.
    removeButton.set_sensitive(false);
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    buttons->append(resetButton);
    buttons->append(*spacer);
    buttons->append(removeButton);
    buttons->append(addButton);
    append(*buttons);

    reloadRepositoryTable();
}

Gtk::Entry* BackendRepositoriesViewController::rowField(int row) {
    Gtk::ListBoxRow* listRow = tableView.get_row_at_index(row);
    // The list box wraps each appended entry in a row, so the entry is the row's child; a missing
    // row or a child of another type gives null.
    return listRow ? dynamic_cast<Gtk::Entry*>(listRow->get_child()) : nullptr;
}

void BackendRepositoriesViewController::reloadRepositoryTable() {
    // An empty working copy is refilled from storage here, which is why removeRepository skips
    // this call when its list becomes empty.
    if (repositoryStrings_.empty()) {
        repositoryStrings_ = BackendRepositorySettings::shared().storedRepositoryStrings();
    }
    const Gtk::ListBoxRow* selected = tableView.get_selected_row();
    // The selection is read before the rows are destroyed so it can be restored, for example index
    // 2 stays selected while at least 3 entries remain.
    const int selectedIndex = selected ? selected->get_index() : -1;
    // Removing a focused entry fires its focus-leave handler, and rowEditingEnded ignores it while
    // this flag is set.
    reloading_ = true;
    while (Gtk::Widget* child = tableView.get_first_child()) {
        tableView.remove(*child);
    }
    for (size_t index = 0; index < repositoryStrings_.size(); index++) {
        auto* field = Gtk::make_managed<Gtk::Entry>();
        field->set_text(repositoryStrings_[index]);
        field->set_placeholder_text("https://example.com/backends or file:///path/to/folder");
        field->set_margin_start(4);
        field->set_margin_end(4);
        field->set_margin_top(2);
        field->set_margin_bottom(2);
        field->set_has_frame(false);
        setAccessibleName(*field, "Repository " + std::to_string(index + 1));
        const int row = static_cast<int>(index);
        // The index is captured by value, so these handlers stay correct only until the next
        // rebuild replaces them.
        field->signal_activate().connect([this, row] { rowEditingEnded(row); });
        auto focus = Gtk::EventControllerFocus::create();
        // Leaving the field also commits, so clicking elsewhere stores the text without Enter.
        focus->signal_leave().connect([this, row] { rowEditingEnded(row); });
        field->add_controller(focus);
        // Clicking into a field selects its row, so "Remove" knows what to remove.
        auto enter = Gtk::EventControllerFocus::create();
        enter->signal_enter().connect([this, row] {
            if (!reloading_) {
                selectRow(row);
            }
        });
        field->add_controller(enter);
        tableView.append(*field);
        // The row exists only after append has wrapped the entry, so it is looked up again by
        // index here.
        tableView.get_row_at_index(row)->set_size_request(-1, 32);
        setAccessibleName(*tableView.get_row_at_index(row), "Repository " + std::to_string(index + 1));
    }
    reloading_ = false;
    if (selectedIndex >= 0 && selectedIndex < static_cast<int>(repositoryStrings_.size())) {
        selectRow(selectedIndex);
    }
    updateRemoveButton();
}

void BackendRepositoriesViewController::selectRow(int row) {
    if (Gtk::ListBoxRow* listRow = tableView.get_row_at_index(row)) {
        tableView.select_row(*listRow);
    }
}

void BackendRepositoriesViewController::updateRemoveButton() {
    removeButton.set_sensitive(tableView.get_selected_row() != nullptr && !repositoryStrings_.empty());
}

void BackendRepositoriesViewController::rowEditingEnded(int row) {
    // This also drops calls from stale rows whose index is now past the end of the list.
    if (reloading_ || row < 0 || row >= static_cast<int>(repositoryStrings_.size())) {
        return;
    }
    Gtk::Entry* field = rowField(row);
    if (!field) {
        return;
    }
    // The working copy keeps the text as typed, and the whole list is stored on every commit.
    repositoryStrings_[row] = field->get_text();
    BackendRepositorySettings::shared().saveRepositoryStrings(repositoryStrings_);
}

void BackendRepositoriesViewController::addRepository() {
    // A new row starts with the default remote address instead of empty text.
    repositoryStrings_.push_back(BackendRepositorySettings::defaultRemoteRepositoryAddress);
    reloadRepositoryTable();
    const int last = static_cast<int>(repositoryStrings_.size()) - 1;
    selectRow(last);
    if (Gtk::Entry* field = rowField(last)) {
        reloading_ = true; // focusing the field is not an edit
        field->grab_focus();
        field->select_region(0, -1);
        reloading_ = false;
        if (Gtk::ListBoxRow* listRow = tableView.get_row_at_index(last)) {
            if (auto adjustment = scrollView.get_vadjustment()) {
                // Scrolling to the upper bound brings the appended last row into view.
                adjustment->set_value(adjustment->get_upper());
            }
            (void)listRow;
        }
    }
    // The list is stored at once, so a new row persists even if it is never edited.
    BackendRepositorySettings::shared().saveRepositoryStrings(repositoryStrings_);
    updateRemoveButton();
}

void BackendRepositoriesViewController::removeRepository() {
    const Gtk::ListBoxRow* selected = tableView.get_selected_row();
    if (!selected) {
        return;
    }
    const int row = selected->get_index();
    if (row < 0 || row >= static_cast<int>(repositoryStrings_.size())) {
        return;
    }
    repositoryStrings_.erase(repositoryStrings_.begin() + row);
    // Clearing the selection first means no removed row is left selected while the rows are
    // destroyed.
    tableView.unselect_all();
    // An empty list must stay empty here rather than refill from the settings.
    reloading_ = true;
    while (Gtk::Widget* child = tableView.get_first_child()) {
        tableView.remove(*child);
    }
    reloading_ = false;
    if (!repositoryStrings_.empty()) {
        reloadRepositoryTable();
        // Keeps the same position selected, or the new last row when the last one was removed:
        // removing index 4 of 5 selects index 3, and removing index 1 of 5 selects index 1, the
        // entry that followed.
        selectRow(row < static_cast<int>(repositoryStrings_.size()) ? row
                                                                    : static_cast<int>(repositoryStrings_.size()) - 1);
    }
    // This also stores an empty list, so removing every row persists.
    BackendRepositorySettings::shared().saveRepositoryStrings(repositoryStrings_);
    updateRemoveButton();
}

void BackendRepositoriesViewController::resetRepositories() {
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.restoreDefaultRepositories();
    // The list is reread after the restore, so the rows show whatever the settings now give, not a
    // copy held here.
    repositoryStrings_ = settings.storedRepositoryStrings();
    reloadRepositoryTable();
}

void BackendRepositoriesViewController::localBackendsCheckboxChanged() {
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    // This snapshot tells whether the switch changed the stored list and whether the rows still
    // showed the old one.
    const std::vector<std::string> before = settings.storedRepositoryStrings();
    settings.setLocalBackendsEnabled(localBackendsCheckbox.get_active());
    // While nothing is stored the rows show the default list, which gains or
    // loses the local folder with the switch; a stored list stays as it is.
    std::vector<std::string> after = settings.storedRepositoryStrings();
    // If the rows had been edited away from the stored list, they are left alone, so switching
    // never overwrites typed text.
    if (after != before && repositoryStrings_ == before) {
        repositoryStrings_ = std::move(after);
        reloadRepositoryTable();
    }
}

} // namespace wendar
