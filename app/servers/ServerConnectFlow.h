#pragma once

#include "app/session/SavedServer.h"
#include "app/servers/ServerListModel.h"
#include "app/session/BrowserSession.h"
#include "platform/dispatch/Task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendar {

// What the connect flow needs of the "Select Server" window. The window
// controller implements it with real sheets and alerts; the flow holds it
// weakly, so a window that has gone simply shows nothing.
class ServerConnectFlowUI {
public:
    enum class AlertStyle { warning, critical };
    using PasswordAnswer = std::function<void(std::string password, bool remember)>;

    virtual ~ServerConnectFlowUI() = default;
    // Whether a window exists to attach alerts and sheets to.
    virtual bool hasWindow() const = 0;
    // An alert with one "OK" button, as a sheet of the window.
    virtual void showAlert(AlertStyle style, const std::string& message, const std::string& information) = 0;
    virtual void showProgressOverlay(const std::string& text) = 0;
    virtual void hideProgressOverlay() = 0;
    // Shows the password sheet; exactly one of the callbacks runs, unless
    // endPasswordSheet() ends the sheet first. Ending the sheet may destroy the
    // callbacks at once, even the one that is running.
    virtual void showPasswordSheet(const std::string& title, const std::string& detail, bool defaultRemember,
                                   PasswordAnswer onComplete, std::function<void()> onCancel) = 0;
    virtual bool isShowingPasswordSheet() const = 0;
    virtual void endPasswordSheet() = 0;
    // The passphrase alert; none when cancelled.
    virtual Task<std::optional<SecretText>> promptForPassphrase() = 0;
    // The list is sorted again and shows this server selected.
    virtual void reloadAndSelect(const UUID& id) = 0;
    virtual void closeWindow() = 0;
};

// The part of the application shell that the connect flow hands sessions to.
class ServerSelectionShell {
public:
    virtual ~ServerSelectionShell() = default;
    // The registered live session of a saved server (id in canonical form).
    virtual std::shared_ptr<BrowserSession> liveSession(const std::string& serverID) = 0;
    // Opens a browser window for the session and registers it.
    virtual void openBrowserWindow(std::shared_ptr<BrowserSession> session) = 0;
    // The saved server was deleted from the list: what the shell keeps for it goes.
    virtual void savedServerRemoved(const std::string& serverID) { (void)serverID; }
};

// The connect flow of the "Select Server" window: resolves a picked server's
// credentials (key file check, keyring, in-memory password or the password
// sheet), reuses a live session or creates and logs in a new one behind the
// progress overlay, and hands it to the shell.
//
// Main queue only. Owned by the window controller through a shared_ptr; each
// connect request runs as its own task that keeps the flow alive until it ends.
class ServerConnectFlow : public std::enable_shared_from_this<ServerConnectFlow> {
public:
    enum class PasswordPromptContext { passwordNeeded, savedPasswordMissing };

    struct Credentials {
        SavedServer server;
        std::optional<std::string> password;
    };

    // Sessions are made with services.
    ServerConnectFlow(std::weak_ptr<ServerConnectFlowUI> ui, ServerListModel* list,
                      std::shared_ptr<ServerPasswordAccess> passwords, std::function<ServerSelectionShell*()> findShell,
                      SessionServices services);

    // The list forgets the flow's list when it goes away.
    void setList(ServerListModel* list) { list_ = list; }

    // The list's connect request for the selected server with its in-memory
    // password: clears the cancelled flag and starts the flow as a new task.
    void requestConnection(SavedServer server, std::optional<std::string> transientPassword);

    Task<std::optional<Credentials>> resolveCredentials(SavedServer server, std::optional<std::string> transientPassword);
    Task<void> startConnection(SavedServer server, std::optional<std::string> password);
    Task<std::optional<Credentials>> promptForPassword(SavedServer server, PasswordPromptContext context,
                                                        bool defaultRemember);
    Credentials applyPasswordPromptResult(SavedServer server, std::string password, bool remember);

    // Escape, Ctrl+period or the overlay's Cancel.
    void cancelConnection();
    // However the window closes.
    void windowWillClose();

    bool isCancelled() const { return isCancelled_; }
    const std::shared_ptr<BrowserSession>& currentSession() const { return currentSession_; }
    bool hasPendingPasswordPrompt() const { return pendingPasswordContinuation_.has_value(); }

    // --- Texts
    static std::string displayNameOrTarget(const SavedServer& server);
    static std::string passwordPromptTitle(const std::string& name, PasswordPromptContext context);
    static std::string passwordPromptDetailText(const std::string& name, PasswordPromptContext context);
    static std::string connectingText(const std::string& name) { return "Connecting to " + name + "..."; }
    static constexpr const char* passwordRequiredDescription = "A password is required to connect.";

    // Overwrites a secret before its memory is given back.
    static void wipe(std::string& secret);
    static void wipe(std::optional<std::string>& secret);

private:
    static Task<void> runConnectRequest(std::shared_ptr<ServerConnectFlow> flow, SavedServer server,
                                        std::optional<std::string> transientPassword);
    void forgetTypedPassword(const SavedServer& server);
    void showConnectionFailedAlert(const std::string& description, const std::string& name);
    void showPrivateKeyNotFoundAlert(const SavedServer& server);
    void showKeychainErrorAlert(const std::string& description);
    std::shared_ptr<ServerConnectFlowUI> ui() const { return ui_.lock(); }
    BrowserSession::PassphrasePromptHandler passphrasePromptClosure(const SavedServer& server);

    std::weak_ptr<ServerConnectFlowUI> ui_;
    ServerListModel* list_;
    std::shared_ptr<ServerPasswordAccess> passwords_;
    std::function<ServerSelectionShell*()> findShell_;
    SessionServices services_;
    std::shared_ptr<BrowserSession> currentSession_;
    bool isCancelled_ = false;
    std::optional<Continuation<std::optional<Credentials>>> pendingPasswordContinuation_;
};

} // namespace wendar
