#pragma once

#include "platform/dispatch/LifetimeToken.h"
#include "app/servers/RadioButton.h"
#include "app/servers/ServerEditorModel.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace wendar {

// The add/edit sheet of a saved server: a modal window over the "Select
// Server" window titled "Add Server" or "Edit Server", with the SSH host (host
// suggestions from the user's SSH configuration file), the display name and
// the authentication choice. All decisions live in ServerEditorModel; this
// class mirrors the model into widgets after every user action.
//
// Main queue only. The sheet never closes itself: its creator ends it from
// onComplete or onCancel.
class ServerEditorSheet : public Gtk::Window {
public:
    ServerEditorSheet(Gtk::Window& parent, ServerEditorModel::Mode mode, std::optional<SavedServer> originalServer,
                      std::vector<SavedServer> existingServers, ServerPasswordAccess* passwords);
    ~ServerEditorSheet() override;

    std::function<void(ServerEditorModel::Result)> onComplete;
    std::function<void()> onCancel;

    // Reads the SSH configuration file for host suggestions (again).
    void loadHostSuggestions();
    // Shows whether the keyring holds a password for the edited server, once it
    // has answered.
    void loadStoredPassword();
    static Task<void> showStoredPassword(ServerEditorSheet* sheet, dispatch::LifetimeToken::Watch alive,
                                         Task<std::optional<std::string>> reading);

    // --- Actions (the buttons' signals run them)
    void save();
    void cancel();
    void chooseKeyFile();

    const ServerEditorModel& model() const { return model_; }
    // The controls, for tests that drive the sheet as a user would.
    Gtk::Entry& hostEntry() { return hostEntry_; }
    // The host suggestions: the button beside the host field opens them under
    // their heading, one row per host.
    Gtk::ToggleButton& hostSuggestionsButton() { return hostSuggestionsButton_; }
    Gtk::Popover& hostSuggestionsPopover() { return hostSuggestionsPopover_; }
    Gtk::ListBox& hostSuggestionList() { return hostSuggestionList_; }
    // Picks an item of the suggestion list (0 is the header), as a click on its row does.
    void pickHostSuggestion(int item);
    Gtk::Entry& displayNameField() { return displayNameField_; }
    Gtk::CheckButton& authenticationButton(SavedServer::AuthenticationMethod method);
    Gtk::CheckButton& rememberPasswordButton() { return rememberPasswordButton_; }
    Gtk::PasswordEntry& passwordField() { return passwordField_; }
    Gtk::Label& passwordInfoLabel() { return passwordInfoLabel_; }
    Gtk::Entry& keyPathField() { return keyPathField_; }
    Gtk::Button& chooseKeyButton() { return chooseKeyButton_; }
    // The key-file chooser while it is open.
    Glib::RefPtr<Gtk::FileChooserNative> keyChooser() { return keyChooser_; }
    Gtk::Button& saveButton() { return saveButton_; }
    Gtk::Button& cancelButton() { return cancelButton_; }
    Gtk::Box& passwordContainer() { return passwordContainer_; }
    Gtk::Box& keyContainer() { return keyContainer_; }

private:
    void buildLayout();
    void showModel();
    void showSuggestions();
    void hostChanged();
    // Typing completes the host to the first suggestion that begins with it;
    // the completed part is selected, so the next key replaces it.
    void hostTextInserted(guint position, const char* chars);
    void hostTextDeleted(guint position, guint count);
    void scheduleHostCompletion();
    void completeTypedHost();
    void passwordChanged();
    void methodToggled(SavedServer::AuthenticationMethod method);
    void updateSaveButtonState() { saveButton_.set_sensitive(model_.isSaveEnabled()); }

    ServerEditorModel model_;
    ServerPasswordAccess* passwords_;
    bool updating_ = false;
    bool completionScheduled_ = false;
    struct OfferedCompletion {
        std::string typed;     // what the typist wrote
        std::string completed; // what the field showed after it
    };
    std::optional<OfferedCompletion> offeredCompletion_; // while its completed part is on offer
    struct HostRepair {
        std::string garbled;  // the field after a key that missed the offer's selection
        std::string intended; // the field as that key would have left it
        bool completeAfter;   // a typed character completes again; Backspace does not
    };
    std::optional<HostRepair> pendingRepair_;
    dispatch::LifetimeToken lifetime_;

    Gtk::Box root_{Gtk::Orientation::VERTICAL, 24};
    Gtk::Box hostField_{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::Entry hostEntry_;
    Gtk::ToggleButton hostSuggestionsButton_; // one control, where a menu button reads as two
    Gtk::Popover hostSuggestionsPopover_;
    Gtk::Box hostSuggestionsContent_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Label hostSuggestionsHeading_; // not a row: a heading is no choice
    Gtk::ScrolledWindow hostSuggestionScroller_;
    Gtk::ListBox hostSuggestionList_;
    Gtk::Entry displayNameField_;
    RadioButton automaticButton_{"Rely on ~/.ssh/config"};
    RadioButton passwordButton_{"Password"};
    RadioButton keyFileButton_{"Private key"};
    Gtk::Box passwordContainer_{Gtk::Orientation::VERTICAL, 6};
    Gtk::CheckButton rememberPasswordButton_{"Remember password in keyring"};
    Gtk::PasswordEntry passwordField_; // screen readers keep its text secret
    Gtk::Label passwordInfoLabel_{"If you skip remembering the password, you will be prompted when connecting."};
    Gtk::Box keyContainer_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Entry keyPathField_;
    Gtk::Button chooseKeyButton_{"Choose\u2026"};
    Gtk::Button cancelButton_{"Cancel"};
    Gtk::Button saveButton_{"Save"};
    Glib::RefPtr<Gtk::FileChooserNative> keyChooser_;
};

} // namespace wendar
