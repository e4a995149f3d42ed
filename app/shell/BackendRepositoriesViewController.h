#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

namespace wendar {

// The contents of the "Settings" window: the local-backends switch and the
// editable list of backend repositories. Every change is stored at once through
// BackendRepositorySettings::shared(), which announces it to the sessions.
// The rows show the texts as typed; the settings keep the normalised list.
// Main thread only.
class BackendRepositoriesViewController : public Gtk::Box {
public:
    BackendRepositoriesViewController();

    // The texts being edited, one per row, in row order.
    const std::vector<std::string>& repositoryStrings() const { return repositoryStrings_; }

    void localBackendsCheckboxChanged();
    void addRepository();
    void removeRepository();
    void resetRepositories();
    // Takes the row's text into the list and stores the whole list.
    void rowEditingEnded(int row);
    void reloadRepositoryTable();

    Gtk::CheckButton localBackendsCheckbox;
    Gtk::Label descriptionLabel;
    Gtk::ListBox tableView;
    Gtk::ScrolledWindow scrollView;
    Gtk::Button addButton;
    Gtk::Button removeButton;
    Gtk::Button resetButton;

    // The text field of a row, or null.
    Gtk::Entry* rowField(int row);

private:
    void updateRemoveButton();
    void selectRow(int row);

    std::vector<std::string> repositoryStrings_;
    // Rows are rebuilt on reload; ending an edit while rebuilding is ignored.
    bool reloading_ = false;
};

} // namespace wendar
