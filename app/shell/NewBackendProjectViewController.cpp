/*
 * Builds the "New Backend App" form and drives it: pick a template, type a project name, pick a
 * containing folder, then create the project. The constructor lays out the rows, loads the
 * templates and preselects the first template and the documents folder. Template changes, name
 * edits and folder choices each end in updateCreateButtonState, which enables Create only when a
 * template, a folder and a non-blank name are all present. createProject copies the template and
 * then either shows the error inline or opens an alert, whose response closes the window through
 * closeWindow. The lifetime_ token lets the chooser and alert callbacks find out that the
 * controller is gone. Several helpers walk the toolkit's own child widgets to give them spoken
 * names.
 */
#include "app/shell/NewBackendProjectViewController.h"

#include "app/servers/AccessibleName.h"
#include "app/servers/DialogPresentation.h"
#include "app/shell/RevealInFileManager.h"
#include "platform/ui/ConnectForObjectLifetime.h"
#include "platform/values/UnicodeText.h"

#include <glib.h>

#include <string_view>

namespace wendar {

namespace fs = std::filesystem;

// Builds one form row: a heading-styled title of fixed width followed by the control, both managed
// so the row owns them.
Gtk::Box& NewBackendProjectViewController::labelledRow(const char* title, Gtk::Widget& control) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->add_css_class("heading");
    label->set_xalign(0);
    label->set_size_request(130, -1); // the widest title, so the controls line up
    row->append(*label);
    // The control takes all the width left after the 130-pixel title.
    control.set_hexpand(true);
    row->append(control);
    // The control carries its own accessible name: being labelled by the title
    // as well would have it spoken twice ("Template Template:").
    return *row;
}

namespace {

// Walks the whole subtree depth-first and names every list view below widget, however deeply
// nested; widget itself is not checked.
void nameListViews(GtkWidget* widget, const char* name) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_LIST_VIEW(child)) {
            setAccessibleName(child, name);
        }
        nameListViews(child, name);
    }
}

// The drop-down shows its choice in parts of the toolkit's own: the chosen
// item, or the placeholder "(None)" when there is none, which it keeps in the
// tree even while it is not shown. Names the chosen item by its title and
// leaves out whichever of the two is not on screen. Its own list (a popover)
// names its items itself.
void nameDropDownChoice(GtkWidget* widget, const char* chosenTitle) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_POPOVER(child)) {
            continue;
        }
        // Every page of a stack in the drop-down's tree is labelled "Chosen Template", so the
        // chosen-value area reads with that name.
        if (GTK_IS_STACK(widget)) {
            gtk_accessible_update_property(GTK_ACCESSIBLE(gtk_stack_get_page(GTK_STACK(widget), child)),
                                           GTK_ACCESSIBLE_PROPERTY_LABEL, "Chosen Template", -1);
        }
        // The chosen-item widget is matched by its type name. It is hidden from assistive
        // technology when nothing is chosen and named by the title otherwise, and its subtree is
        // not walked further.
        if (std::string_view(G_OBJECT_TYPE_NAME(child)) == "GtkListItemWidget") {
            gtk_accessible_update_state(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_STATE_HIDDEN, chosenTitle == nullptr, -1);
            if (chosenTitle) {
                setAccessibleName(child, chosenTitle);
            }
            continue;
        }
        // The "(None)" placeholder is a label directly inside the stack, so it is hidden exactly
        // when a real choice is shown.
        if (GTK_IS_LABEL(child) && GTK_IS_STACK(widget)) {
            gtk_accessible_update_state(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_STATE_HIDDEN, chosenTitle != nullptr, -1);
        }
        // Recurses into every other child so the stack and item widgets are found at any depth.
        nameDropDownChoice(child, chosenTitle);
    }
}

} // namespace

// The title list starts empty and is filled only after the templates load, so the drop-down first
// has no items.
NewBackendProjectViewController::NewBackendProjectViewController(const fs::path& resourcesFolder)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12),
      chooseButton("Choose…"),
      createButton("Create"),
      cancelButton("Cancel"),
      templateTitles_(Gtk::StringList::create({})) {
    set_margin_top(20);
    set_margin_start(20);
    set_margin_end(20);
    set_margin_bottom(20);

    // The drop-down reads its items from templateTitles_, one title per entry of templates_ in the
    // same order, so a drop-down position is also an index into templates_.
    templatePopUp.set_model(templateTitles_);
    setAccessibleName(templatePopUp, "Template");
    // The drop-down's own button opens the list of templates.
    for (Gtk::Widget* child = templatePopUp.get_first_child(); child; child = child->get_next_sibling()) {
        if (GTK_IS_TOGGLE_BUTTON(child->gobj())) {
            setAccessibleName(*child, "Choose Template");
        }
    }
    // Replaces the toolkit's row factory so each row of the opened list gets a spoken name and a
    // check mark.
    useTemplateListFactory();
    // The list opens in a popover child of the drop-down. The popover and every list view inside
    // it are named "Templates".
    for (Gtk::Widget* child = templatePopUp.get_first_child(); child; child = child->get_next_sibling()) {
        if (auto* list = dynamic_cast<Gtk::Popover*>(child)) {
            namePopover(*list, "Templates");
            nameListViews(GTK_WIDGET(list->gobj()), "Templates");
        }
    }
    hideDrawingParts(templatePopUp);
    // Each selection change re-syncs the index, summary, spoken names and Create state through
    // templateSelectionChanged.
    templatePopUp.property_selected().signal_changed().connect([this] { templateSelectionChanged(); });
    append(labelledRow("Template:", templatePopUp));

    summaryLabel.add_css_class("dim-label");
    summaryLabel.add_css_class("caption");
    summaryLabel.set_wrap(true);
    summaryLabel.set_wrap_mode(Pango::WrapMode::WORD);
    summaryLabel.set_xalign(0);
    append(summaryLabel);

    setAccessibleName(projectNameField, "Project Name");
    // Return in the name field activates the window's default widget.
    projectNameField.set_activates_default(true);
    // Every edit to the name re-checks whether Create may be enabled.
    projectNameField.signal_changed().connect([this] { updateCreateButtonState(); });
    append(labelledRow("Project Name:", projectNameField));

    auto* locationRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    // The location is read-only and unfocusable, so it changes only through the folder chooser or
    // useDirectory.
    locationField.set_editable(false);
    locationField.set_can_focus(false);
    locationField.set_size_request(240, -1);
    locationField.set_hexpand(true);
    setAccessibleName(locationField, "Location");
    chooseButton.signal_clicked().connect([this] { chooseLocation(); });
    setAccessibleName(chooseButton, "Choose Location");
    locationRow->append(locationField);
    locationRow->append(chooseButton);
    append(labelledRow("Location:", *locationRow));

    errorLabel.add_css_class("error");
    errorLabel.add_css_class("caption");
    errorLabel.set_wrap(true);
    errorLabel.set_wrap_mode(Pango::WrapMode::WORD);
    errorLabel.set_xalign(0);
    // Stays hidden until createProject fails.
    errorLabel.set_visible(false);
    append(errorLabel);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    // The expanding spacer pushes Cancel and Create to the right edge.
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    cancelButton.signal_clicked().connect([this] { cancelCreation(); });
    createButton.signal_clicked().connect([this] { createProject(); });
    createButton.add_css_class("suggested-action");
    buttons->append(*spacer);
    buttons->append(cancelButton);
    buttons->append(createButton);
    // Taking the spare vertical space keeps the button row at the bottom of the window.
    buttons->set_valign(Gtk::Align::END);
    buttons->set_vexpand(true);
    append(*buttons);

    // Escape cancels anywhere in the window.
    auto shortcuts = Gtk::ShortcutController::create();
    // Global scope makes Escape fire whichever widget inside the window has focus.
    shortcuts->set_scope(Gtk::ShortcutScope::GLOBAL);
    shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
                                                  Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                                      cancelCreation();
                                                      // Returning true marks the key as handled.
                                                      return true;
                                                  })));
    add_controller(shortcuts);

    // Templates.
    templates_ = BackendTemplate::loadTemplates(resourcesFolder);
    // With no templates, selectedTemplateIndex_ stays empty, so chosenTemplate() yields nothing
    // and Create stays disabled even after later updates.
    if (templates_.empty()) {
        templatePopUp.set_sensitive(false);
        createButton.set_sensitive(false);
        summaryLabel.set_text("No templates were found in the application bundle.");
    } else {
        for (const BackendTemplate& backendTemplate : templates_) {
            templateTitles_->append(backendTemplate.manifest.displayName);
        }
        // The index is set directly here rather than through the selection signal, so the summary
        // and default name are filled at once.
        selectedTemplateIndex_ = 0;
        templatePopUp.set_selected(0);
        summaryLabel.set_text(templates_[0].manifest.summary);
        projectNameField.set_text(templates_[0].manifest.defaultProjectName);
    }

    // The containing folder.
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    // The documents folder may be unknown (null) or empty. Then no folder is selected and Create
    // stays disabled until the user picks one.
    if (documents && *documents) {
        selectedDirectoryURL_ = fs::path(documents);
        locationField.set_text(documents);
    } else {
        locationField.set_text("Choose a folder…");
    }
    // Settles Create's state once every field holds its starting value.
    updateCreateButtonState();
}

// The list that opens from the drop-down, as the toolkit's own but with each
// row read by its template's title: the toolkit leaves its rows nameless.
void NewBackendProjectViewController::useTemplateListFactory() {
    // setup runs once per recycled row widget, and bind and unbind run each time a row shows or
    // stops showing a title.
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        auto* title = Gtk::make_managed<Gtk::Label>();
        title->set_xalign(0);
        auto* checkMark = Gtk::make_managed<Gtk::Image>();
        checkMark->set_from_icon_name("object-select-symbolic");
        hideFromScreenReaders(*checkMark); // the row's selected state says it
        row->append(*title);
        row->append(*checkMark);
        item->set_child(*row);
    });
    // Items are the StringObject entries of templateTitles_; an item of any other kind is bound
    // with an empty name.
    factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* row = item->get_child();
        auto* title = dynamic_cast<Gtk::Label*>(row->get_first_child());
        auto* checkMark = dynamic_cast<Gtk::Image*>(row->get_last_child());
        const auto text = std::dynamic_pointer_cast<Gtk::StringObject>(item->get_item());
        const std::string name = text ? text->get_string().raw() : std::string();
        title->set_text(name);
        // The row's parent is the toolkit's list row, which is the element a screen reader
        // announces, so the name goes there.
        if (Gtk::Widget* listRow = row->get_parent()) {
            setAccessibleName(*listRow, name);
        }
        // Only the row at the selected position shows its check mark. Opacity, unlike visibility,
        // keeps the mark's space, so titles do not shift.
        checkMark->set_opacity(item->get_position() == templatePopUp.get_selected() ? 1 : 0);
        // Only bound rows are kept, so the selection handler below can update the rows on screen.
        templateCheckMarks_[item.get()] = checkMark;
    });
    factory->signal_unbind().connect(
        [this](const Glib::RefPtr<Gtk::ListItem>& item) { templateCheckMarks_.erase(item.get()); });
    templatePopUp.set_list_factory(factory);
    // A second selection handler moves the check mark among the rows that are currently bound.
    templatePopUp.property_selected().signal_changed().connect([this] {
        for (auto& [item, checkMark] : templateCheckMarks_) {
            checkMark->set_opacity(item->get_position() == templatePopUp.get_selected() ? 1 : 0);
        }
    });
}

NewBackendProjectViewController::~NewBackendProjectViewController() {
    // Renewing the token first makes any pending chooser or alert callback see its watch as dead,
    // so it does not touch this object.
    lifetime_.renew();
    if (chooser_) {
        chooser_->hide();
    }
}

std::optional<size_t> NewBackendProjectViewController::chosenTemplate() const {
    // Accepts only an index inside templates_. An empty index, -1 (no selection) or an index past
    // the end gives nothing, so with 3 templates an index of 3 is rejected.
    if (!selectedTemplateIndex_ || *selectedTemplateIndex_ < 0 ||
        *selectedTemplateIndex_ >= static_cast<int>(templates_.size())) {
        return std::nullopt;
    }
    return static_cast<size_t>(*selectedTemplateIndex_);
}

void NewBackendProjectViewController::updateCreateButtonState() {
    // The name is trimmed first, so a name of only spaces or newlines keeps Create disabled.
    createButton.set_sensitive(chosenTemplate() && selectedDirectoryURL_ &&
                               !trimmingWhitespaceAndNewlines(projectNameField.get_text().raw()).empty());
}

void NewBackendProjectViewController::templateSelectionChanged() {
    const guint selected = templatePopUp.get_selected();
    // The toolkit's "no selection" position becomes -1, which chosenTemplate() rejects.
    selectedTemplateIndex_ = selected == GTK_INVALID_LIST_POSITION ? -1 : static_cast<int>(selected);
    if (auto index = chosenTemplate()) {
        nameDropDownChoice(GTK_WIDGET(templatePopUp.gobj()), templateTitles_->get_string(*index).c_str());
        summaryLabel.set_text(templates_[*index].manifest.summary);
        // The template's default name is filled in only when the field is empty, so a name the
        // user typed survives a template change.
        if (projectNameField.get_text().empty()) {
            projectNameField.set_text(templates_[*index].manifest.defaultProjectName);
        }
    } else {
        // With no choice, the placeholder is spoken instead of a title and the summary is cleared.
        nameDropDownChoice(GTK_WIDGET(templatePopUp.gobj()), nullptr);
        summaryLabel.set_text("");
    }
    updateCreateButtonState();
}

void NewBackendProjectViewController::useDirectory(const fs::path& folder) {
    // Stores the folder, shows its path in the field and re-checks Create.
    selectedDirectoryURL_ = folder;
    locationField.set_text(folder.string());
    updateCreateButtonState();
}

void NewBackendProjectViewController::chooseLocation() {
    // Before the view is in a window, get_root() is not a window, and the chooser then opens
    // without a parent.
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    // A new chooser is made on every call and replaces any earlier one held in chooser_.
    chooser_ = Gtk::FileChooserNative::create("Choose a Folder", Gtk::FileChooser::Action::SELECT_FOLDER, "Choose",
                                              "Cancel");
    if (window) {
        chooser_->set_transient_for(*window);
    }
    chooser_->set_modal(true);
    chooser_->set_select_multiple(false);
    chooser_->set_create_folders(true);
    // The response is dropped when the controller has been destroyed in the meantime.
    chooser_->signal_response().connect([this, alive = lifetime_.watch()](int response) {
        if (!alive) {
            return;
        }
        if (response == static_cast<int>(Gtk::ResponseType::ACCEPT)) {
            // Only files with a local path are taken; anything without one leaves the folder
            // unchanged.
            if (auto file = chooser_->get_file(); file && !file->get_path().empty()) {
                useDirectory(file->get_path());
            }
        }
        // The chooser is released after any response, whether accept or cancel.
        chooser_.reset();
    });
    chooser_->show();
}

void NewBackendProjectViewController::createProject() {
    // A previous failure's message is cleared before each attempt.
    errorLabel.set_visible(false);
    errorLabel.set_text("");
    const auto index = chosenTemplate();
    // Returns without doing anything unless a template and a folder are set, which are the same
    // conditions that enable Create.
    if (!index || !selectedDirectoryURL_) {
        return;
    }
    fs::path project;
    try {
        // The template is copied synchronously, so the window does not respond until the copy
        // ends.
        project = templates_[*index].instantiate(projectNameField.get_text(), *selectedDirectoryURL_);
    } catch (const BackendTemplate::TemplateError& error) {
        // A template failure's own message is shown as it is.
        errorLabel.set_text(error.what());
        errorLabel.set_visible(true);
        return;
    } catch (const fs::filesystem_error& error) {
        // A file system failure is reported with the containing folder and the system's message,
        // for example "The folder /home/u/Documents could not be created: Permission denied."
        errorLabel.set_text("The folder " + selectedDirectoryURL_->string() +
                            " could not be created: " + error.code().message() + ".");
        errorLabel.set_visible(true);
        return;
    }
    showCreatedAlert(project);
}

void NewBackendProjectViewController::showCreatedAlert(const fs::path& project) {
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    // For a project at /home/u/Documents/Demo the body reads "Created Demo at
    // /home/u/Documents/Demo."
    const std::string body = "Created " + project.filename().string() + " at " + project.string() + ".";
    // Without a window the alert gets no parent.
    GtkWidget* alert = GTK_WIDGET(newAlert(window ? window->gobj() : nullptr, "Backend Created", body));
    AdwMessageDialog* dialog = ADW_MESSAGE_DIALOG(alert);
    adw_message_dialog_add_response(dialog, "reveal", "Show in File Manager");
    adw_message_dialog_add_response(dialog, "close", "Close");
    adw_message_dialog_set_response_appearance(dialog, "reveal", ADW_RESPONSE_SUGGESTED);
    // Reveal is the default response (Return), and "close" is the answer when the alert is
    // dismissed.
    adw_message_dialog_set_default_response(dialog, "reveal");
    adw_message_dialog_set_close_response(dialog, "close");
    gtk_window_set_modal(GTK_WINDOW(alert), TRUE);
    // Holds the alert while it is open; the response handler clears it.
    createdAlert_ = dialog;
    ui::connectForObjectLifetime<void(AdwMessageDialog*, const char*)>(
        dialog, "response",
        [alive = lifetime_.watch(), this, project](AdwMessageDialog* answered, const char* response) {
            // Reveal uses the captured project path, so it still runs after the controller is
            // gone.
            if (std::string(response) == "reveal") {
                revealInFileManager(project);
            }
            if (alive) {
                // Clears the pointer only when it still refers to this alert and not to a later
                // one.
                if (createdAlert_ == answered) {
                    createdAlert_ = nullptr;
                }
                // Any response, reveal or close, then closes the window.
                if (closeWindow) {
                    closeWindow();
                }
            }
        });
    nameResponseButtons(GTK_WIDGET(alert));
    presentDialog(GTK_WINDOW(alert));
}

void NewBackendProjectViewController::cancelCreation() {
    // Does nothing while no window controller has set closeWindow.
    if (closeWindow) {
        closeWindow();
    }
}

} // namespace wendar
