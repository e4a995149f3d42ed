/*
 * Connects the two local-socket listeners to the browser, on the main queue. An outside request
 * goes from handleExternalContentRequest to matchingServer, then to the handOff task. handOff
 * reuses the registered session or connects a new one, opens a browser window and hosts a new
 * framework view in it. It then prepares content to get a port, records a
 * PendingExternalConnection under the connection id and sends the port to the client. The client's
 * second connection reaches handleExternalContentConnection, which removes that record and runs
 * complete: both descriptors go to the framework view, then the tab navigates to the requested
 * URL. Failures go back to the client through failRequest, and repository updates fan out to every
 * live session.
 */
#include "app/shell/ExternalContentHandOff.h"

#include "app/servers/SavedServerStore.h"

#include "app/content/BrowserContentView.h"
#include "app/servers/ServerPasswordStore.h"
#include "app/session/BrowserSession.h"
#include "app/session/SessionRegistry.h"
#include "app/shell/AppDelegate.h"
#include "app/window/BrowserTabPageView.h"
#include "app/window/BrowserWindowController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/values/URL.h"
#include "platform/values/UnicodeText.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace wendar {

namespace {

// Sessions made for outside requests never show a prompt: a key that needs a
// passphrase is refused like a cancelled prompt.
Task<std::optional<SecretText>> noPassphrasePromptHandler(BrowserSession::PassphrasePromptRequest) {
    co_return std::nullopt;
}

} // namespace

ExternalContentError::ExternalContentError(std::string hostname)
    : hostname_(std::move(hostname)),
      description_("Server '" + hostname_ + "' requires a password. Please connect manually first.") {}

std::string ExternalContentError::text() const { return "passwordRequired(" + quotedErrorPayload(hostname_) + ")"; }

// Both listeners are shared-owned because their queued work holds weak pointers to them.
ExternalContentHandOff::ExternalContentHandOff(AppDelegate& appDelegate, SessionRegistry& sessions)
    : appDelegate_(appDelegate), sessions_(sessions), externalContentListener_(std::make_shared<ExternalContentListener>()),
      repositoryUpdateServer_(std::make_shared<RepositoryUpdateSocketServer>()) {}

ExternalContentHandOff::~ExternalContentHandOff() { stopListeners(); }

Task<void> ExternalContentHandOff::startListeners() {
    // weak_from_this is empty unless this object is owned by a std::shared_ptr; the handler then
    // never reaches handleRepositoryUpdate.
    std::weak_ptr<ExternalContentHandOff> weakSelf = weak_from_this();
    // The notification is hopped to the main queue and dropped if this object is gone by then.
    repositoryUpdateServer_->setHandler([weakSelf](const RepositoryUpdateNotification& notification) {
        DispatchQueue::main().async([weakSelf, path = notification.repositoryPath] {
            if (auto self = weakSelf.lock()) {
                self->handleRepositoryUpdate(path);
            }
        });
    });
    co_await repositoryUpdateServer_->start();
    // The delegate is set before the external-content listener starts, so early requests find it;
    // without a delegate the listener answers "Browser not ready".
    externalContentListener_->setDelegate(weak_from_this());
    co_await externalContentListener_->start();
}

void ExternalContentHandOff::stopListeners() {
    repositoryUpdateServer_->stop();
    externalContentListener_->stop();
}

std::vector<SavedServer> ExternalContentHandOff::loadSavedServers() {
    // The same reading as the server list's, so a request finds every server
    // that the user sees there.
    return SavedServerStore(UserDefaults::standard()).storedServers();
}

std::optional<SavedServer> ExternalContentHandOff::matchingServer(const std::vector<SavedServer>& servers,
                                                                  const std::string& hostname) {
    // The request names a host only: a saved server with a user name never matches.
    SavedServer requested;
    requested.hostname = hostname;
    for (const auto& server : servers) {
        if (server.hasSameTarget(requested)) {
            return server;
        }
    }
    return std::nullopt;
}

void ExternalContentHandOff::handleExternalContentRequest(const ExternalContentRequest& request,
                                                          const std::string& connectionId, int) {
    // The saved servers are read anew on each request, so edits made since the last one count.
    std::optional<SavedServer> server = matchingServer(loadSavedServers(), request.hostname);
    if (!server) {
        externalContentListener_->failRequest(connectionId, "No saved server matching '" + request.hostname + "'");
        return;
    }
    // This method returns without waiting; handOff answers the client itself, through the
    // listener, on every path.
    spawn(handOff(*server, request, connectionId));
}

Task<std::shared_ptr<BrowserSession>> ExternalContentHandOff::createSession(const SavedServer& server) {
    std::optional<std::string> password;
    // Only password authentication needs a password here; other methods go straight to
    // BrowserSession::create.
    if (server.authentication.method == SavedServer::AuthenticationMethod::password) {
        if (server.authentication.remembersPassword) {
            try {
                password = co_await ServerPasswordStore::password(server);
            } catch (const std::exception&) {
                // A keyring that cannot be read counts as no password.
            }
        }
        // A password that is not remembered, or could not be read, ends the request; handOff sends
        // the error's message to the client.
        if (!password) {
            throw ExternalContentError(server.hostname);
        }
    }
    auto session = co_await BrowserSession::create(appDelegate_.sessionServices, server, password,
                                                  noPassphrasePromptHandler);
    // The failure is held instead of rethrown at once, so that forgetCredentialPassword and
    // tearDown run before it leaves.
    std::exception_ptr failure;
    try {
        co_await session->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    // The login has used the password; the session keeps no copy of it.
    session->forgetCredentialPassword();
    if (failure) {
        // Nobody will use this session: its SSH client must not live on.
        session->tearDown(true);
        std::rethrow_exception(failure);
    }
    co_return session;
}

Task<void> ExternalContentHandOff::handOff(SavedServer server, ExternalContentRequest request,
                                           std::string connectionId) {
    // Holding self keeps this object alive across the co_awaits below; shared_from_this throws if
    // it is not shared-owned.
    auto self = shared_from_this();
    // Sessions are looked up by the server id's UUID string; a registered session is reused as it
    // is, without connecting again.
    std::shared_ptr<BrowserSession> session = sessions_.session(server.id.uuidString());
    if (!session) {
        std::string failure;
        try {
            session = co_await createSession(server);
        } catch (const std::exception& error) {
            // For ExternalContentError this is the "requires a password" message the client
            // receives.
            failure = error.what();
        }
        if (!session) {
            externalContentListener_->failRequest(connectionId, failure);
            co_return;
        }
    }

    auto windowController = appDelegate_.openBrowserWindow(session);
    // A missing window controller, or a content view that is not a BrowserContentView, both give
    // null.
    BrowserContentView* contentView = windowController ? BrowserContentView::of(windowController->contentView()) : nullptr;
    if (!contentView) {
        externalContentListener_->failRequest(connectionId, "Failed to create content view");
        co_return;
    }
    // The window keeps the framework view, and with it the outside program's
    // connections, for as long as it is open.
    auto frameworkView = std::make_shared<KestroframeView>();
    contentView->hostExternalContentView(frameworkView);

    std::optional<uint16_t> port;
    std::string failure;
    try {
        // The port returned here is the one sent to the client in the initial reply.
        port = co_await frameworkView->prepareExternalKestroContent(request.localBundlePath);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // If preparation returned no port without throwing, failure stays empty and the message ends
    // after the colon.
    if (!port) {
        externalContentListener_->failRequest(connectionId, "Failed to set up content: " + failure);
        co_return;
    }
    // The entry waits here until the second connection takes it or the listener reports the id as
    // expired.
    pendingExternalConnections_[connectionId] = {server, request, windowController, frameworkView};
    externalContentListener_->sendInitialResponse(connectionId, *port);
}

void ExternalContentHandOff::handleExternalContentConnection(const ExternalContentRequest& request,
                                                             const std::string& connectionId,
                                                             int infrastructureSocketFD, int pluginSocketFD) {
    // The connection id that the client got on its first connection decides:
    // two requests for the same page must never cross.
    auto found = pendingExternalConnections_.find(connectionId);
    // Unknown or expired id: nothing else owns the two descriptors, so they are closed here.
    if (found == pendingExternalConnections_.end()) {
        std::cout << "AppDelegate: No pending external connection for " << escapingControlCharacters(request.hostname)
                  << std::endl;
        close(infrastructureSocketFD);
        close(pluginSocketFD);
        return;
    }
    // Moved out and erased before the task starts, so a repeated id finds no entry.
    PendingExternalConnection entry = std::move(found->second);
    pendingExternalConnections_.erase(found);
    spawn(complete(std::move(entry), infrastructureSocketFD, pluginSocketFD));
}

// The window stays open with its framework view; only the waiting record goes.
void ExternalContentHandOff::externalContentConnectionExpired(const std::string& connectionId) {
    pendingExternalConnections_.erase(connectionId);
}

Task<void> ExternalContentHandOff::complete(PendingExternalConnection entry, int infrastructureSocketFD,
                                            int pluginSocketFD) {
    // The framework view takes over both descriptors; navigation waits until that is done.
    co_await entry.frameworkView->completeExternalKestroContent(infrastructureSocketFD, pluginSocketFD);
    // A URL that does not parse leaves the content connected but the tab where it was.
    if (auto url = URL::parse(entry.request.url)) {
        entry.windowController->tabPageView().navigate(*url, std::nullopt, std::nullopt);
    }
}

void ExternalContentHandOff::handleRepositoryUpdate(const std::string& repositoryPath) {
    // One file URL for the changed repository is shared by every session's reload.
    URL changed = URL::fileURL(repositoryPath, true);
    for (const auto& session : sessions_.sessions()) {
        std::weak_ptr<BrowserSession> weakSession = session;
        // installUpdatesImmediately is read now, when each reload is queued, not when the reload
        // runs.
        bool installUpdates = appDelegate_.installUpdatesImmediately;
        // Each session reloads in its own main-queue turn; a session released before its turn is
        // skipped.
        DispatchQueue::main().async([weakSession, changed, installUpdates] {
            if (auto session = weakSession.lock()) {
                session->reloadBackendRepositories(changed, installUpdates);
            }
        });
    }
}

} // namespace wendar
