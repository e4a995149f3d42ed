/*
 * Builds and drives the add/edit window of a saved server. The constructor lays out the widgets,
 * has the model fill its fields, mirrors the model into the widgets, then starts the keyring read
 * and the SSH configuration read. Every widget signal writes its value into ServerEditorModel, and
 * showModel or updateSaveButtonState copies the result back; while updating_ is set, those
 * programmatic writes are not taken as user input. Host typing runs through the entry buffer's
 * insert and delete signals and a deferred completion pass, which share offeredCompletion_ and
 * pendingRepair_. Each deferred callback holds a lifetime_ watch and does nothing once that watch
 * reads as gone.
 */
#include "app/servers/ServerEditorSheet.h"

#include "app/servers/AccessibleName.h"
#include "app/servers/SheetWindowTeardown.h"
#include "platform/dispatch/DispatchQueue.h"

#include <utility>

namespace wendar {

using Method = SavedServer::AuthenticationMethod;

namespace {

// Stacks a dim heading label above the control; the returned box is managed, so whichever
// container it is appended to owns it.
Gtk::Box* labelledRow(const char* title, Gtk::Widget& control) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->set_halign(Gtk::Align::START);
    label->add_css_class("dim-label");
    label->add_css_class("heading");
    row->append(*label);
    row->append(control);
    return row;
}

void name(Gtk::Widget& widget, const char* text) { setAccessibleName(widget, text); }


} // namespace

// populateFields must come before showModel so the widgets open with the edited server's values,
// and both must come before the loads so their later answers land on filled widgets.
ServerEditorSheet::ServerEditorSheet(Gtk::Window& parent, ServerEditorModel::Mode mode,
                                     std::optional<SavedServer> originalServer,
                                     std::vector<SavedServer> existingServers, ServerPasswordAccess* passwords)
    : Gtk::Window(newDialogWindow()),
      model_(mode, std::move(originalServer), std::move(existingServers)),
      passwords_(passwords) {
    set_title(mode == ServerEditorModel::Mode::add ? "Add Server" : "Edit Server");
    set_transient_for(parent);
    set_modal(true);
    set_deletable(false);
    set_resizable(false);
    set_default_size(480, 380);
    buildLayout();
    model_.populateFields();
    showModel();
    loadStoredPassword();
    loadHostSuggestions();
    hostEntry().grab_focus();
}

ServerEditorSheet::~ServerEditorSheet() {
    // Renewed first, so the idle completion, keyring answer, suggestion read and chooser response
    // still pending see their watches as gone and touch no member while the widgets are torn down.
    lifetime_.renew();
    if (keyChooser_) {
        keyChooser_->hide();
    }
    // The popover was given the toggle button as parent with set_parent, which GTK requires to be
    // undone by hand before that parent goes.
    hostSuggestionsPopover_.unparent();
    detachMemberWidgets(*this);
}

// Method::keyFile, and any value outside the three cases, falls through to the key-file button.
Gtk::CheckButton& ServerEditorSheet::authenticationButton(Method method) {
    switch (method) {
    case Method::automatic:
        return automaticButton_;
    case Method::password:
        return passwordButton_;
    case Method::keyFile:
        break;
    }
    return keyFileButton_;
}

void ServerEditorSheet::buildLayout() {
    root_.set_margin(24);
    auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);

    hostEntry_.set_placeholder_text("[username@]hostname");
    hostEntry_.set_activates_default(true);
    hostEntry_.set_hexpand(true);
    name(hostEntry_, "SSH Host");
    // The suggestions are a list of our own rather than a combo box's menu:
    // a screen reader reads each row by its host name before it is picked.
    hostSuggestionList_.set_selection_mode(Gtk::SelectionMode::NONE);
    name(hostSuggestionList_, "Host Suggestions");
    hostSuggestionScroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    hostSuggestionScroller_.set_propagate_natural_height(true);
    hostSuggestionScroller_.set_child(hostSuggestionList_);
    nameScrollBars(hostSuggestionScroller_, "Host Suggestions");
    g_object_set(hostSuggestionsHeading_.gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr);
    hostSuggestionsHeading_.set_xalign(0);
    hostSuggestionsHeading_.set_margin(6);
    hostSuggestionsHeading_.add_css_class("dim-label");
    hostSuggestionsHeading_.add_css_class("caption-heading");
    hostSuggestionsContent_.append(hostSuggestionsHeading_);
    hostSuggestionsContent_.append(hostSuggestionScroller_);
    hostSuggestionsPopover_.set_child(hostSuggestionsContent_);
    hostSuggestionsButton_.set_icon_name("pan-down-symbolic");
    // The toggle button opens and closes the popover; the closed handler below clears the button
    // when the popover is dismissed some other way, so the next click opens it again.
    hostSuggestionsPopover_.set_parent(hostSuggestionsButton_);
    hostSuggestionsButton_.signal_toggled().connect([this] {
        if (hostSuggestionsButton_.get_active()) {
            hostSuggestionsPopover_.popup();
        } else {
            hostSuggestionsPopover_.popdown();
        }
    });
    hostSuggestionsPopover_.signal_closed().connect([this] { hostSuggestionsButton_.set_active(false); });
    name(hostSuggestionsButton_, "Show Host Suggestions");
    namePopover(hostSuggestionsPopover_, "Host Suggestions");
    hostField_.add_css_class("linked");
    hostField_.append(hostEntry_);
    hostField_.append(hostSuggestionsButton_);
    form->append(*labelledRow("SSH Host", hostField_));

    displayNameField_.set_placeholder_text("Friendly name (optional)");
    displayNameField_.set_activates_default(true);
    name(displayNameField_, "Display Name");
    form->append(*labelledRow("Display Name", displayNameField_));

    auto* methods = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    // All three buttons share automaticButton_'s group, so activating one deactivates the others
    // and each switch fires two toggled signals, which methodToggled filters.
    passwordButton_.set_group(automaticButton_);
    keyFileButton_.set_group(automaticButton_);
    for (Method method : SavedServer::allAuthenticationMethods()) {
        auto& button = authenticationButton(method);
        methods->append(button);
        button.signal_toggled().connect([this, method] { methodToggled(method); });
    }
    methods->set_halign(Gtk::Align::START);
    name(*methods, "Authentication");
    form->append(*labelledRow("Authentication", *methods));

    passwordField_.property_placeholder_text() = "Password";
    passwordField_.property_activates_default() = true;
    name(passwordField_, "Password");
    passwordInfoLabel_.add_css_class("dim-label");
    passwordInfoLabel_.add_css_class("caption");
    passwordInfoLabel_.set_wrap(true);
    passwordInfoLabel_.set_lines(2);
    passwordInfoLabel_.set_xalign(0);
    passwordContainer_.append(rememberPasswordButton_);
    passwordContainer_.append(passwordField_);
    passwordContainer_.append(passwordInfoLabel_);
    form->append(passwordContainer_);

    auto* keyRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    keyPathField_.set_placeholder_text("~/.ssh/id_ed25519");
    keyPathField_.set_hexpand(true);
    keyPathField_.set_activates_default(true);
    name(keyPathField_, "Private Key File");
    keyRow->append(keyPathField_);
    keyRow->append(chooseKeyButton_);
    keyContainer_.append(*keyRow);
    form->append(keyContainer_);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    buttons->set_halign(Gtk::Align::END);
    buttons->set_valign(Gtk::Align::END);
    buttons->set_vexpand(true);
    cancelButton_.set_size_request(90, -1);
    saveButton_.set_size_request(90, -1);
    saveButton_.add_css_class("suggested-action");
    buttons->append(cancelButton_);
    buttons->append(saveButton_);

    root_.append(*form);
    root_.append(*buttons);
    set_child(root_);
    set_default_widget(saveButton_);
    hideDrawingParts(*this);

    hostEntry_.signal_changed().connect([this] { hostChanged(); });
    // The rows are the items after the heading.
    hostSuggestionList_.signal_row_activated().connect(
        [this](Gtk::ListBoxRow* row) { pickHostSuggestion(row->get_index() + 1); });
    // Besides signal_changed, the buffer's own signals are watched because they give the position
    // and text of each edit, which the completion repair needs.
    hostEntry().get_buffer()->signal_inserted_text().connect(
        [this](guint position, const char* chars, guint) { hostTextInserted(position, chars); });
    hostEntry().get_buffer()->signal_deleted_text().connect(
        [this](guint position, guint count) { hostTextDeleted(position, count); });
    // The updating_ check keeps showModel's own set_text from being written back into the model.
    displayNameField_.signal_changed().connect([this] {
        if (!updating_) {
            model_.setDisplayNameText(displayNameField_.get_text());
            updateSaveButtonState();
        }
    });
    // Field visibility depends on this flag, so the whole model is shown again; focus moves to the
    // password field only when it has just become visible.
    rememberPasswordButton_.signal_toggled().connect([this] {
        if (updating_) {
            return;
        }
        model_.setRememberPassword(rememberPasswordButton_.get_active());
        showModel();
        if (model_.rememberPassword()) {
            passwordField_.grab_focus();
        }
    });
    passwordField_.signal_changed().connect([this] { passwordChanged(); });
    keyPathField_.signal_changed().connect([this] {
        if (!updating_) {
            model_.setKeyPathText(keyPathField_.get_text());
            updateSaveButtonState();
        }
    });
    chooseKeyButton_.signal_clicked().connect([this] { chooseKeyFile(); });
    saveButton_.signal_clicked().connect([this] { save(); });
    cancelButton_.signal_clicked().connect([this] { cancel(); });

    auto shortcuts = Gtk::ShortcutController::create();
    shortcuts->set_scope(Gtk::ShortcutScope::LOCAL);
    // Escape cancels like the Cancel button; the controller is local to this window.
    shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("Escape"),
                                                  Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                                      cancel();
                                                      return true;
                                                  })));
    add_controller(shortcuts);
}

// Each text is compared first so that a field already showing the model's value keeps its cursor
// and selection, such as an offered host completion, instead of being rewritten.
void ServerEditorSheet::showModel() {
    updating_ = true;
    if (hostEntry().get_text().raw() != model_.hostText()) {
        hostEntry().set_text(model_.hostText());
    }
    if (displayNameField_.get_text().raw() != model_.displayNameText()) {
        displayNameField_.set_text(model_.displayNameText());
    }
    // Activating the selected radio button deactivates the others in its group; their toggled
    // signals are ignored because updating_ is set.
    authenticationButton(model_.selectedMethod()).set_active(true);
    rememberPasswordButton_.set_active(model_.rememberPassword());
    if (passwordField_.get_text().raw() != model_.passwordText()) {
        passwordField_.set_text(model_.passwordText());
    }
    if (keyPathField_.get_text().raw() != model_.keyPathText()) {
        keyPathField_.set_text(model_.keyPathText());
    }
    passwordContainer_.set_visible(model_.passwordContainerVisible());
    keyContainer_.set_visible(model_.keyContainerVisible());
    passwordField_.set_visible(model_.passwordFieldVisible());
    passwordInfoLabel_.set_visible(model_.passwordInfoVisible());
    updating_ = false;
    updateSaveButtonState();
}

// A switch fires toggled on the button going off and on the one coming on; only the newly active
// one changes the model.
void ServerEditorSheet::methodToggled(Method method) {
    if (updating_ || !authenticationButton(method).get_active()) {
        return;
    }
    model_.selectAuthenticationMethod(method);
    showModel();
}

void ServerEditorSheet::hostChanged() {
    if (updating_) {
        return;
    }
    model_.setHostText(hostEntry_.get_text());
    updateSaveButtonState();
}

// Items count the heading as 0, so list row n arrives here as n + 1.
void ServerEditorSheet::pickHostSuggestion(int item) {
    // The header is no host: picking it keeps what was typed.
    if (item > 0) {
        model_.pickSuggestionItem(item);
        updating_ = true;
        hostEntry_.set_text(model_.hostText());
        // Puts the cursor after the picked host, where the next typed key extends it.
        hostEntry_.set_position(-1);
        updating_ = false;
        updateSaveButtonState();
    }
    // Closes the popover whichever item was picked; its closed signal then clears the toggle
    // button.
    hostSuggestionsPopover_.popdown();
}

// The offered part of a completion is selected, so the next key replaces it and
// Backspace takes it away. The selection can still go before that key arrives
// (another program, or the display's late news of our own PRIMARY selection,
// takes the selection over): the key then lands beside the offered part. These
// two catch that and make the key do what it would have done to the selection.
void ServerEditorSheet::hostTextInserted(guint position, const char* chars) {
    if (updating_) {
        return;
    }
    // std::exchange ends the offer on any edit, matching or not, so each offer gets at most one
    // repair.
    if (auto offer = std::exchange(offeredCompletion_, std::nullopt)) {
        const Glib::ustring typed = offer->typed;
        const Glib::ustring now = hostEntry().get_text();
        // position counts characters, as do the Glib::ustring lengths, so multibyte host names
        // compare correctly.
        if (position == typed.length() &&
            now.raw() == (typed + chars + Glib::ustring(offer->completed).substr(typed.length())).raw()) {
            pendingRepair_ = HostRepair{now, (typed + chars).raw(), true};
        }
    }
    scheduleHostCompletion();
}

// Example with typed "ex" and tail "ample.org": a stray Backspace at position 1 leaves
// "eample.org", and a stray Delete at position 2 leaves "exmple.org"; either is repaired to "ex",
// which is what removing the selection would have left.
void ServerEditorSheet::hostTextDeleted(guint position, guint count) {
    if (updating_) {
        return;
    }
    if (auto offer = std::exchange(offeredCompletion_, std::nullopt)) {
        const Glib::ustring typed = offer->typed;
        const Glib::ustring tail = Glib::ustring(offer->completed).substr(typed.length());
        const Glib::ustring now = hostEntry().get_text();
        const bool backspace = count == 1 && position + 1 == typed.length() &&
                               now.raw() == (typed.substr(0, typed.length() - 1) + tail).raw();
        const bool forwardDelete = count == 1 && position == typed.length() && !tail.empty() &&
                                   now.raw() == (typed + tail.substr(1)).raw();
        if (backspace || forwardDelete) {
            // completeAfter is false, since completing "ex" again would put back the part the key
            // was meant to remove.
            pendingRepair_ = HostRepair{now, typed, false};
            // Ordinary deletions schedule nothing, so deleting never brings a completion back.
            scheduleHostCompletion();
        }
    }
}

void ServerEditorSheet::scheduleHostCompletion() {
    // One pass serves every buffer edit made before the idle callback runs.
    if (completionScheduled_) {
        return;
    }
    // The entry moves its cursor behind the inserted text only after the
    // buffer's signal: completing there would lose the selection and the next
    // key would land inside the completion. Complete once the key has been handled.
    completionScheduled_ = true;
    auto alive = lifetime_.watch();
    // Runs at high idle priority, ahead of default-priority idle work, so the completion follows
    // the key closely.
    Glib::signal_idle().connect_once(
        [this, alive] {
            if (alive) {
                completionScheduled_ = false;
                completeTypedHost();
            }
        },
        Glib::PRIORITY_HIGH_IDLE);
}

void ServerEditorSheet::completeTypedHost() {
    Gtk::Entry& entry = hostEntry_;
    // The repair is applied only while the field still shows exactly the garbled text; any other
    // edit in between makes it stale, and it is dropped.
    if (auto repair = std::exchange(pendingRepair_, std::nullopt); repair && entry.get_text().raw() == repair->garbled) {
        updating_ = true;
        entry.set_text(repair->intended);
        entry.set_position(-1);
        updating_ = false;
        // The model is set by hand because updating_ hid this change from hostChanged.
        model_.setHostText(repair->intended);
        if (!repair->completeAfter) {
            updateSaveButtonState();
            return;
        }
    }
    const std::string typed = entry.get_text();
    // Counted in characters, not bytes, because the entry's cursor positions are in characters;
    // "ü" is two bytes but one position.
    const int typedLength = int(g_utf8_strlen(typed.c_str(), -1));
    int selectionStart = 0;
    int selectionEnd = 0;
    // Only while the typist writes at the end of the text, with nothing selected.
    if (typed.empty() || entry.get_selection_bounds(selectionStart, selectionEnd) ||
        entry.get_position() != typedLength) {
        updateSaveButtonState();
        return;
    }
    const auto completion = model_.completedString(typed);
    // The completion must be strictly longer: a fully typed "example.org" leaves nothing to offer.
    if (!completion || g_utf8_strlen(completion->c_str(), -1) <= typedLength) {
        updateSaveButtonState();
        return;
    }
    updating_ = true;
    entry.set_text(*completion);
    // Selects from the end of the typed text to the end, e.g. characters 2 onward of "example.org"
    // after "ex", so the next key replaces the offered part.
    entry.select_region(typedLength, -1);
    updating_ = false;
    // Recorded so the next insert or delete can tell whether it missed this selection.
    offeredCompletion_ = OfferedCompletion{typed, *completion};
    model_.setHostText(*completion);
    updateSaveButtonState();
}

void ServerEditorSheet::passwordChanged() {
    if (updating_) {
        return;
    }
    std::string text = passwordField_.get_text();
    // While the mask shows, the field's text is the mask plus the first keystroke: "********k" or
    // "k********" keeps "k", and any other text starts the new password empty.
    if (model_.isShowingSavedPasswordPlaceholder()) {
        // The first keystroke replaces the mask: keep only what was typed around it.
        const std::string mask = ServerEditorModel::passwordPlaceholderMask;
        if (text.size() > mask.size() && text.compare(0, mask.size(), mask) == 0) {
            text = text.substr(mask.size());
        } else if (text.size() > mask.size() && text.compare(text.size() - mask.size(), mask.size(), mask) == 0) {
            text = text.substr(0, text.size() - mask.size());
        } else {
            text.clear();
        }
        // passwordBeganEditing drops the mask; showModel then puts the kept text into the field,
        // and the cursor goes after it.
        model_.passwordBeganEditing();
        model_.setPasswordText(text);
        showModel();
        passwordField_.set_position(-1);
    } else {
        model_.setPasswordText(text);
    }
    updateSaveButtonState();
}

void ServerEditorSheet::loadStoredPassword() {
    const std::optional<SavedServer> server = model_.storedPasswordServer();
    // The model names a server only when the edited one remembers its password; without one, or
    // without keyring access, nothing is read.
    if (!passwords_ || !server) {
        return;
    }
    // The read is made now, while the password access is surely there.
    spawn(showStoredPassword(this, lifetime_.watch(), ServerEditorModel::storedPasswordOrNone(passwords_->password(*server))));
}

// Static with a raw pointer and a watch, because the sheet can be destroyed before the read
// answers; the pointer is used only while the watch holds.
Task<void> ServerEditorSheet::showStoredPassword(ServerEditorSheet* sheet, dispatch::LifetimeToken::Watch alive,
                                                 Task<std::optional<std::string>> reading) {
    // storedPasswordOrNone has already turned a failing read into none, so no exception reaches
    // this await.
    const std::optional<std::string> stored = co_await std::move(reading);
    if (alive) {
        sheet->model_.applyStoredPassword(stored);
        sheet->showModel();
    }
}

void ServerEditorSheet::loadHostSuggestions() {
    auto alive = lifetime_.watch();
    // The keys are taken now and copied into the callback, which reads the file later on the main
    // queue.
    const auto excluded = model_.savedServerKeys();
    DispatchQueue::main().async([this, alive, excluded] {
        if (alive) {
            model_.applySuggestions(ServerEditorModel::readSSHConfigHosts(ServerEditorModel::sshConfigPath(), excluded));
            showSuggestions();
        }
    });
}

void ServerEditorSheet::showSuggestions() {
    // Old rows go first, since this runs again each time loadHostSuggestions does.
    while (Gtk::Widget* row = hostSuggestionList_.get_first_child()) {
        hostSuggestionList_.remove(*row);
    }
    // The first item is the heading; the others are hosts.
    const std::vector<std::string> items = model_.comboItems();
    // With no suggestions the heading is emptied and the button below is made insensitive.
    hostSuggestionsHeading_.set_text(items.empty() ? "" : items.front());
    for (size_t index = 1; index < items.size(); index++) {
        auto* label = Gtk::make_managed<Gtk::Label>(items[index]);
        label->set_xalign(0);
        auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
        row->set_child(*label);
        // A row is read by its text, which its label alone does not give it.
        name(*row, items[index].c_str());
        hostSuggestionList_.append(*row);
    }
    // As many rows as the suggestions need, up to ten, and at least three; the
    // heading is the first of them.
    hostSuggestionScroller_.set_max_content_height((model_.numberOfVisibleItems() - 1) * 34);
    hostSuggestionsButton_.set_sensitive(!items.empty());
}

void ServerEditorSheet::chooseKeyFile() {
    // Kept in a member so the chooser lives while it is open and the destructor can hide it;
    // another click replaces it.
    keyChooser_ = Gtk::FileChooserNative::create("Select Private Key", *this, Gtk::FileChooser::Action::OPEN,
                                                 "Choose", "Cancel");
    keyChooser_->set_select_multiple(false);
    keyChooser_->set_modal(true);
    auto alive = lifetime_.watch();
    keyChooser_->signal_response().connect([this, alive](int response) {
        if (!alive) {
            return;
        }
        if (response == Gtk::ResponseType::ACCEPT) {
            if (auto file = keyChooser_->get_file()) {
                const std::string path = file->get_path();
                // An empty path is ignored, leaving the key path as it was.
                if (!path.empty()) {
                    model_.setKeyPathText(path);
                    showModel();
                }
            }
        }
        // Hidden on every response, including Cancel.
        keyChooser_->hide();
    });
    keyChooser_->show();
}

void ServerEditorSheet::save() {
    // save() is public and can be called directly, so Save's enabled state is checked again here.
    if (!model_.isSaveEnabled()) {
        return;
    }
    // The sheet never closes itself; without onComplete a save does nothing.
    if (onComplete) {
        onComplete(model_.result());
    }
}

void ServerEditorSheet::cancel() {
    if (onCancel) {
        onCancel();
    }
}

} // namespace wendar
