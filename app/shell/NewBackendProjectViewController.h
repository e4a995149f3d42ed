#pragma once

#include "app/shell/BackendTemplate.h"

#include "platform/dispatch/LifetimeToken.h"

#include <adwaita.h>
#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// The contents of the "New Backend App" window: a template, a project name and
// a containing folder; "Create" copies the template there and reports the new
// folder in a "Backend Created" alert. Main thread only; the copy blocks the
// window until it ends.
class NewBackendProjectViewController : public Gtk::Box {
public:
    // Templates come from resourcesFolder; the folder starts as the user's
    // documents folder when the desktop names one.
    explicit NewBackendProjectViewController(const std::filesystem::path& resourcesFolder);
    ~NewBackendProjectViewController() override;

    void templateSelectionChanged();
    void chooseLocation();
    void createProject();
    void cancelCreation();
    void updateCreateButtonState();
    // Takes a folder as the containing folder (what the folder chooser answers).
    void useDirectory(const std::filesystem::path& folder);

    // Closes the window; set by the window controller.
    std::function<void()> closeWindow;

    Gtk::DropDown templatePopUp;
    Gtk::Label summaryLabel;
    Gtk::Entry projectNameField;
    Gtk::Entry locationField;
    Gtk::Button chooseButton;
    Gtk::Label errorLabel;
    Gtk::Button createButton;
    Gtk::Button cancelButton;

    const std::optional<std::filesystem::path>& selectedDirectoryURL() const { return selectedDirectoryURL_; }
    const std::vector<BackendTemplate>& templates() const { return templates_; }
    // The alert shown last while it is open, else null.
    AdwMessageDialog* createdAlert() const { return createdAlert_; }

private:
    std::optional<size_t> chosenTemplate() const;
    Gtk::Box& labelledRow(const char* title, Gtk::Widget& control);
    void showCreatedAlert(const std::filesystem::path& project);
    void useTemplateListFactory();

    // The check mark of each template row on screen, by the row's position.
    std::map<Gtk::ListItem*, Gtk::Image*> templateCheckMarks_;

    Glib::RefPtr<Gtk::StringList> templateTitles_;
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    std::optional<std::filesystem::path> selectedDirectoryURL_;
    std::vector<BackendTemplate> templates_;
    std::optional<int> selectedTemplateIndex_;
    AdwMessageDialog* createdAlert_ = nullptr;
    dispatch::LifetimeToken lifetime_;
};

} // namespace wendar
