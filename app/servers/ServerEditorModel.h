#pragma once

#include "app/session/SavedServer.h"
#include "app/servers/ServerPasswordAccess.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendar {

// The state of the add/edit sheet of a saved server, without any widget: what
// each field holds, which controls show, whether Save is enabled, and the
// record (with the password to store) that Save hands back. The sheet mirrors
// this state into its widgets after every user action.
//
// Main queue only. The sheet never writes the keyring or the saved list: it
// reads the stored password only to show whether one exists.
class ServerEditorModel {
public:
    enum class Mode { add, edit };
    enum class ExistingPasswordState { none, blank, nonEmpty };
    using Method = SavedServer::AuthenticationMethod;

    struct Result {
        SavedServer server;
        std::optional<std::string> password; // the password to store; none keeps what is stored
    };

    static constexpr const char* passwordPlaceholderMask = "********";
    static constexpr const char* suggestionsHeaderTitle = "Suggestions from ~/.ssh/config:";
    // The public code-hosting service whose host is never offered: nobody opens
    // a development session on it.
    static constexpr const char* excludedCodeHostingHost = "github.com";

    ServerEditorModel(Mode mode, std::optional<SavedServer> originalServer, std::vector<SavedServer> existingServers);

    // Fills the fields from the server being edited. Its stored password is
    // read apart (storedPasswordServer), so the keyring is not waited on here.
    void populateFields();
    // The server whose stored password the sheet should read: the edited one
    // when it remembers its password.
    std::optional<SavedServer> storedPasswordServer() const;
    // The answer of a keyring read (ServerPasswordAccess::password); a failing
    // read counts as no password.
    static Task<std::optional<std::string>> storedPasswordOrNone(Task<std::optional<std::string>> reading);
    // What the keyring holds for the edited server (none: no item). Ignored once
    // the user has begun a new password, which replaces the stored one anyway.
    // Until it comes, Save keeps whatever is stored.
    void applyStoredPassword(const std::optional<std::string>& stored);

    // --- User actions
    void setHostText(std::string text) { hostText_ = std::move(text); }
    void setDisplayNameText(std::string text) { displayNameText_ = std::move(text); }
    void selectAuthenticationMethod(Method method);
    void setRememberPassword(bool on);
    // The user starts typing into the password field: a shown mask goes away so
    // that a new password is typed from scratch.
    void passwordBeganEditing();
    void setPasswordText(std::string text);
    void setKeyPathText(std::string text) { keyPathText_ = std::move(text); }
    // Picking combo item index (0 is the header, which changes nothing).
    void pickSuggestionItem(int index);

    // --- What the sheet shows
    Mode mode() const { return mode_; }
    const std::string& hostText() const { return hostText_; }
    const std::string& displayNameText() const { return displayNameText_; }
    Method selectedMethod() const { return method_; }
    bool rememberPassword() const { return remember_; }
    const std::string& passwordText() const { return passwordText_; }
    const std::string& keyPathText() const { return keyPathText_; }
    bool isShowingSavedPasswordPlaceholder() const { return showingMask_; }
    ExistingPasswordState existingPasswordState() const { return existingState_; }
    bool passwordContainerVisible() const { return method_ == Method::password; }
    bool keyContainerVisible() const { return method_ == Method::keyFile; }
    bool passwordFieldVisible() const { return method_ == Method::password && remember_; }
    bool passwordInfoVisible() const { return method_ == Method::password && !remember_; }
    bool isSaveEnabled() const;

    // Save: the edited record with a kept id (or a new one) and the password to store.
    Result result() const;

    // --- Host suggestions from the SSH configuration file
    const std::vector<std::string>& suggestedHosts() const { return suggestedHosts_; }
    void applySuggestions(std::vector<std::string> hosts) { suggestedHosts_ = std::move(hosts); }
    // The keys of the other saved servers (the edited one's own host stays offered).
    std::set<std::string> savedServerKeys() const;
    // Combo items: the header and the suggestions, or nothing without suggestions.
    std::vector<std::string> comboItems() const;
    // How many items the open combo list shows.
    int numberOfVisibleItems() const;
    // The first suggestion that begins with the typed text ignoring case, as written.
    std::optional<std::string> completedString(const std::string& typed) const;

    // "user@host" lower-cased and trimmed ("@host" without a user); none without a host.
    static std::optional<std::string> suggestionKey(const std::optional<std::string>& username,
                                                    const std::string& hostname);
    // The host names of the Host lines of an SSH configuration file, in file
    // order, without patterns, negations, the code-hosting host, duplicates and
    // the excluded keys. A missing or unreadable file gives nothing.
    static std::vector<std::string> readSSHConfigHosts(const std::string& path, const std::set<std::string>& excluding);
    static std::vector<std::string> sshConfigHosts(const std::string& text, const std::set<std::string>& excluding);
    // ~/.ssh/config of the user.
    static std::string sshConfigPath();

private:
    void updatePasswordControls();

    Mode mode_;
    std::optional<SavedServer> originalServer_;
    std::vector<SavedServer> existingServers_;
    std::string hostText_;
    std::string displayNameText_;
    Method method_ = Method::automatic;
    bool remember_ = false;
    std::string passwordText_;
    std::string keyPathText_;
    ExistingPasswordState existingState_ = ExistingPasswordState::none;
    bool showingMask_ = false;
    bool passwordEdited_ = false;
    bool storedPasswordPending_ = false; // the keyring has not answered yet
    std::vector<std::string> suggestedHosts_;
};

} // namespace wendar
