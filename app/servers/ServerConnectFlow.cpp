/*
 * Runs a connect request for a picked saved server. requestConnection spawns a task that first
 * resolves credentials (key-file check, keyring read, the in-memory typed password or the password
 * sheet). It then either reuses the shell's live session or creates and logs in a BrowserSession
 * behind the progress overlay, and hands it to the shell. The password sheet is bridged to that
 * task through a continuation held in pendingPasswordContinuation_, which the sheet callbacks,
 * cancelConnection and windowWillClose each try to resume. isCancelled_ is cleared by every
 * request and checked after login. Password copies are zeroed with wipe as each goes out of use.
 */
#include "app/servers/ServerConnectFlow.h"

#include "platform/values/HomeFolder.h"
#include "platform/values/UnicodeText.h"

#include <sys/stat.h>

namespace wendar {

using Method = SavedServer::AuthenticationMethod;

ServerConnectFlow::ServerConnectFlow(std::weak_ptr<ServerConnectFlowUI> ui, ServerListModel* list,
                                     std::shared_ptr<ServerPasswordAccess> passwords,
                                     std::function<ServerSelectionShell*()> findShell, SessionServices services)
    : ui_(std::move(ui)), list_(list), passwords_(std::move(passwords)), findShell_(std::move(findShell)),
      services_(std::move(services)) {}

// Writing through a volatile pointer keeps the zeroing stores from being dropped as dead writes
// before clear. For example, "abc" becomes three zero bytes and then an empty string.
void ServerConnectFlow::wipe(std::string& secret) {
    volatile char* bytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = 0;
    }
    secret.clear();
}

// An empty optional is left alone; an engaged one is zeroed and then disengaged, so callers can
// pass either.
void ServerConnectFlow::wipe(std::optional<std::string>& secret) {
    if (secret) {
        wipe(*secret);
        secret.reset();
    }
}

std::string ServerConnectFlow::displayNameOrTarget(const SavedServer& server) {
    return server.displayName ? *server.displayName : server.connectionTarget();
}

// The savedPasswordMissing context gets a fixed title, and its detail text carries the name
// instead.
std::string ServerConnectFlow::passwordPromptTitle(const std::string& name, PasswordPromptContext context) {
    return context == PasswordPromptContext::savedPasswordMissing ? "Password Required"
                                                                  : "Enter the password for " + name;
}

std::string ServerConnectFlow::passwordPromptDetailText(const std::string& name, PasswordPromptContext context) {
    if (context == PasswordPromptContext::savedPasswordMissing) {
        return "The saved password for " + name + " is no longer available. Enter it again to continue.";
    }
    return "Wendar needs the SSH password for " + name + " to continue.";
}

void ServerConnectFlow::requestConnection(SavedServer server, std::optional<std::string> transientPassword) {
    // Reset here so that a cancel of an earlier attempt does not make this one tear down its
    // session after login.
    isCancelled_ = false;
    // shared_from_this keeps the flow alive until the task ends, even if the window controller
    // lets go; the flow must already be owned by a shared_ptr, or this throws bad_weak_ptr.
    spawn(runConnectRequest(shared_from_this(), std::move(server), std::move(transientPassword)));
}

Task<void> ServerConnectFlow::runConnectRequest(std::shared_ptr<ServerConnectFlow> flow, SavedServer server,
                                                std::optional<std::string> transientPassword) {
    auto credentials = co_await flow->resolveCredentials(std::move(server), std::move(transientPassword));
    // No credentials means an alert was shown, the prompt was cancelled or answered empty-handed,
    // or there was no window; no connection is attempted.
    if (!credentials) {
        co_return;
    }
    co_await flow->startConnection(credentials->server, credentials->password);
    // startConnection took its own copy by value, so the copy held in credentials is zeroed here.
    wipe(credentials->password);
}

void ServerConnectFlow::forgetTypedPassword(const SavedServer& server) {
    // list_ is null after setList(nullptr); then there is no typed password to forget.
    if (list_) {
        auto& typed = list_->transientPasswords();
        if (auto found = typed.find(server.id); found != typed.end()) {
            wipe(found->second);
            typed.erase(found);
        }
    }
}

// Chooses the credentials by authentication method. Automatic and key-file logins carry no
// password. A password server that remembers its password reads it from the keyring. Otherwise the
// in-memory typed password is used, and the sheet is shown as the last resort. Any accepted route
// forgets the list's typed password, since the returned Credentials now carry the secret.
Task<std::optional<ServerConnectFlow::Credentials>>
ServerConnectFlow::resolveCredentials(SavedServer server, std::optional<std::string> transientPassword) {
    std::optional<Credentials> resolved;
    switch (server.authentication.method) {
    case Method::automatic:
        forgetTypedPassword(server);
        resolved = Credentials{server, std::nullopt};
        break;
    case Method::keyFile: {
        const auto path = nonEmptyTrimmed(server.authentication.keyFilePath);
        struct stat info {};
        // stat only checks that something exists at the trimmed, tilde-expanded path; a blank path
        // or a missing file gives the alert and no credentials.
        if (!path || stat(expandingTildeInPath(*path).c_str(), &info) != 0) {
            showPrivateKeyNotFoundAlert(server);
            break;
        }
        forgetTypedPassword(server);
        resolved = Credentials{server, std::nullopt};
        break;
    }
    case Method::password:
        if (server.authentication.remembersPassword) {
            std::optional<std::string> saved;
            std::optional<std::string> keyringError;
            try {
                // An exception from the keyring read becomes a keyring alert and no credentials,
                // instead of escaping the task.
                saved = co_await passwords_->password(server);
            } catch (const std::exception& error) {
                keyringError = error.what();
            }
            if (keyringError) {
                showKeychainErrorAlert(*keyringError);
                break;
            }
            // An empty stored password counts the same as none and leads to the prompt.
            if (saved && !saved->empty()) {
                forgetTypedPassword(server);
                resolved = Credentials{server, std::move(saved)};
                break;
            }
            // The sheet's remember box starts checked to match the server's current setting.
            resolved = co_await promptForPassword(server, PasswordPromptContext::savedPasswordMissing, true);
            break;
        }
        if (transientPassword && !transientPassword->empty()) {
            forgetTypedPassword(server);
            resolved = Credentials{server, std::move(transientPassword)};
            break;
        }
        resolved = co_await promptForPassword(server, PasswordPromptContext::passwordNeeded, false);
        break;
    }
    // Zeroes the caller's typed password on every path that did not move it into the result, such
    // as key-file, automatic and prompt paths.
    wipe(transientPassword);
    co_return resolved;
}

Task<void> ServerConnectFlow::startConnection(SavedServer server, std::optional<std::string> password) {
    // Whichever way this attempt ends, its copy of the password is wiped.
    struct WipeOnExit {
        std::optional<std::string>& secret;
        ~WipeOnExit() { wipe(secret); }
    } wipeOnExit{password};
    // findShell_ may be empty or may find no shell; then the attempt ends quietly and the password
    // is still wiped on exit.
    ServerSelectionShell* shell = findShell_ ? findShell_() : nullptr;
    if (!shell) {
        co_return;
    }
    // A server that already has a registered live session is brought forward; there is no second
    // login and the password goes unused.
    if (auto live = shell->liveSession(server.id.uuidString())) {
        currentSession_ = live;
        shell->openBrowserWindow(live);
        if (auto window = ui()) {
            window->closeWindow();
        }
        co_return;
    }
    const std::string name = displayNameOrTarget(server);
    const bool usesPassword = server.authentication.method == Method::password;
    // A password login without a password fails at once with an alert instead of trying to log in.
    if (usesPassword && (!password || password->empty())) {
        showConnectionFailedAlert(passwordRequiredDescription, name);
        co_return;
    }
    if (usesPassword && !server.authentication.remembersPassword) {
        forgetTypedPassword(server); // a typed password serves one attempt
    }
    if (auto window = ui()) {
        window->showProgressOverlay(connectingText(name));
    }

    std::shared_ptr<BrowserSession> session;
    try {
        session = co_await BrowserSession::create(services_, server, password, passphrasePromptClosure(server));
    } catch (const std::exception& error) {
        // The overlay is hidden before the alert so that the alert is not left under it.
        if (auto window = ui()) {
            window->hideProgressOverlay();
        }
        showConnectionFailedAlert(error.what(), name);
        co_return;
    }
    // Once the session exists, the flow's copy is zeroed rather than held through the login.
    wipe(password);

    // Set before the login so that windowWillClose during the login can drop this session.
    currentSession_ = session;
    std::optional<std::string> failure;
    try {
        co_await session->connect();
    } catch (const std::exception& error) {
        // The failure is captured so that the credential is forgotten and the overlay hidden on
        // both outcomes before the alert.
        failure = error.what();
    }
    // This flow never logs the session in again: the secret has served.
    session->forgetCredentialPassword();
    if (auto window = ui()) {
        window->hideProgressOverlay();
    }
    if (failure) {
        // Nobody will use a session whose login failed: end its SSH client now
        // rather than when the next attempt or the window's closing drops it.
        session->tearDown(false);
        showConnectionFailedAlert(*failure, name);
        co_return;
    }
    // Looked up again because the shell seen before the login may have gone while it ran.
    shell = findShell_ ? findShell_() : nullptr;
    if (isCancelled_ || !shell) {
        // The user gave up on this attempt (or no shell can take the session):
        // a logged-in session nobody shows must not keep its SSH client alive.
        session->tearDown(false);
        // A newer request may already have replaced currentSession_; only this attempt's own
        // session is cleared.
        if (currentSession_ == session) {
            currentSession_.reset();
        }
        // After a cancel, cancelConnection has already closed the window, so only the no-shell
        // case closes it here.
        if (!isCancelled_) {
            if (auto window = ui()) {
                window->closeWindow();
            }
        }
        co_return;
    }
    shell->openBrowserWindow(session);
    if (auto window = ui()) {
        window->closeWindow();
    }
}

BrowserSession::PassphrasePromptHandler ServerConnectFlow::passphrasePromptClosure(const SavedServer&) {
    // The handler holds the flow weakly so that a session does not keep the flow alive; with no
    // flow or window, it answers nullopt as a cancelled prompt would.
    std::weak_ptr<ServerConnectFlow> weakFlow = weak_from_this();
    return [weakFlow](BrowserSession::PassphrasePromptRequest) -> Task<std::optional<SecretText>> {
        auto flow = weakFlow.lock();
        auto window = flow ? flow->ui() : nullptr;
        if (!window || !window->hasWindow()) {
            co_return std::nullopt;
        }
        co_return co_await window->promptForPassphrase();
    };
}

// Shows the password sheet and suspends until one of its callbacks, cancelConnection or
// windowWillClose resumes the continuation. The continuation is parked in
// pendingPasswordContinuation_ so that those two can answer nullopt. Without a window, it returns
// nullopt and shows no sheet.
Task<std::optional<ServerConnectFlow::Credentials>>
ServerConnectFlow::promptForPassword(SavedServer server, PasswordPromptContext context, bool defaultRemember) {
    auto window = ui();
    if (!window || !window->hasWindow()) {
        co_return std::nullopt;
    }
    const std::string name = displayNameOrTarget(server);
    const std::string title = passwordPromptTitle(name, context);
    const std::string detail = passwordPromptDetailText(name, context);
    std::weak_ptr<ServerConnectFlow> weakFlow = weak_from_this();
    co_return co_await withContinuation<std::optional<Credentials>>(
        [&](Continuation<std::optional<Credentials>> continuation) {
            pendingPasswordContinuation_ = continuation;
            window->showPasswordSheet(
                title, detail, defaultRemember,
                [weakFlow, continuation, server](std::string password, bool remember) {
                    // Ending the sheet may destroy this callback and what it holds: work on copies.
                    auto answer = continuation;
                    SavedServer answered = server;
                    if (answer.isResumed()) { // a cancel or the window's closing answered first
                        wipe(password);
                        return;
                    }
                    // If the flow is gone, the task is still resumed with nothing, so it does not
                    // hang.
                    auto flow = weakFlow.lock();
                    if (!flow) {
                        wipe(password);
                        answer.resume(std::optional<Credentials>());
                        return;
                    }
                    // The sheet is ended and the slot cleared before resuming, so a later cancel
                    // or close finds nothing left to resume.
                    if (auto ui = flow->ui()) {
                        ui->endPasswordSheet();
                    }
                    flow->pendingPasswordContinuation_.reset();
                    answer.resume(std::optional<Credentials>(
                        flow->applyPasswordPromptResult(std::move(answered), std::move(password), remember)));
                },
                [weakFlow, continuation]() {
                    auto answer = continuation; // ending the sheet may destroy this callback
                    if (answer.isResumed()) {
                        return;
                    }
                    if (auto flow = weakFlow.lock()) {
                        if (auto ui = flow->ui()) {
                            ui->endPasswordSheet();
                        }
                        flow->pendingPasswordContinuation_.reset();
                    }
                    answer.resume(std::optional<Credentials>());
                });
        });
}

// Carries the sheet's remember choice into the list. Checked and already remembering: the password
// goes to updateServer and the typed copy is dropped. Newly checked: the flag is turned on,
// updateServer runs, the list is reloaded and the typed copy is dropped. Newly unchecked: the flag
// is turned off and the list is reloaded. Neither: the password is kept in transientPasswords
// under the server id. Without a list, only the returned copy's flag changes.
ServerConnectFlow::Credentials ServerConnectFlow::applyPasswordPromptResult(SavedServer server, std::string password,
                                                                            bool remember) {
    const bool remembered = server.authentication.remembersPassword;
    if (list_) {
        if (remember && remembered) {
            list_->updateServer(server, password);
            list_->transientPasswords().erase(server.id);
        } else if (remember) {
            server.authentication.remembersPassword = true;
            list_->updateServer(server, password);
            if (auto window = ui()) {
                window->reloadAndSelect(server.id);
            }
            list_->transientPasswords().erase(server.id);
        } else if (remembered) {
            server.authentication.remembersPassword = false;
            list_->updateServer(server, password);
            if (auto window = ui()) {
                window->reloadAndSelect(server.id);
            }
        } else {
            list_->transientPasswords()[server.id] = password;
        }
    } else if (remember != remembered) {
        server.authentication.remembersPassword = remember;
    }
    return Credentials{std::move(server), std::move(password)};
}

void ServerConnectFlow::cancelConnection() {
    // A repeated cancel does nothing; the flag stays set until the next requestConnection.
    if (isCancelled_) {
        return;
    }
    isCancelled_ = true;
    auto window = ui();
    if (window) {
        window->hideProgressOverlay();
        if (window->isShowingPasswordSheet()) {
            window->endPasswordSheet();
        }
    }
    // std::exchange empties the slot before resuming, so the resumed task or a later call cannot
    // resume the same continuation again.
    if (auto pending = std::exchange(pendingPasswordContinuation_, std::nullopt)) {
        pending->resume(std::optional<Credentials>());
    }
    if (window) {
        window->closeWindow();
    }
}

// Unlike cancelConnection, this does not set isCancelled_, so a login already under way still runs
// to its end in startConnection.
void ServerConnectFlow::windowWillClose() {
    if (auto window = ui()) {
        window->hideProgressOverlay();
        if (window->isShowingPasswordSheet()) {
            window->endPasswordSheet();
        }
    }
    if (auto pending = std::exchange(pendingPasswordContinuation_, std::nullopt)) {
        pending->resume(std::optional<Credentials>());
    }
    // Drops the flow's reference only; the session is not torn down here.
    currentSession_.reset();
}

void ServerConnectFlow::showConnectionFailedAlert(const std::string& description, const std::string& name) {
    // Without a live window, the alert is dropped silently.
    if (auto window = ui(); window && window->hasWindow()) {
        window->showAlert(ServerConnectFlowUI::AlertStyle::critical, "Connection Failed",
                          "Failed to connect to " + name + ": " + description);
    }
}

void ServerConnectFlow::showPrivateKeyNotFoundAlert(const SavedServer& server) {
    if (auto window = ui(); window && window->hasWindow()) {
        window->showAlert(ServerConnectFlowUI::AlertStyle::warning, "Private Key Not Found",
                          "Wendar could not find the private key specified for " + displayNameOrTarget(server) +
                              ". Update the server configuration and try again.");
    }
}

void ServerConnectFlow::showKeychainErrorAlert(const std::string& description) {
    if (auto window = ui(); window && window->hasWindow()) {
        window->showAlert(ServerConnectFlowUI::AlertStyle::critical, "Keyring Error", description);
    }
}

} // namespace wendar
