#pragma once

#include "app/session/SavedServer.h"
#include "app/shell/ExternalContentListener.h"
#include "app/shell/RepositoryUpdateSocketServer.h"
#include "kestroframe/KestroframeView.h"
#include "platform/dispatch/Task.h"
#include "platform/errors/Error.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

class AppDelegate;
class BrowserSession;
class BrowserWindowController;
class SessionRegistry;

// The request's server needs a password that is not remembered.
class ExternalContentError : public Error {
public:
    explicit ExternalContentError(std::string hostname);
    const char* what() const noexcept override { return description_.c_str(); }
    std::string text() const override;

private:
    std::string hostname_;
    std::string description_;
};

// The application's side of the two local sockets: it owns both listeners,
// answers external-content requests (find the saved server, reuse or connect
// its session, open a window, prepare the framework view, answer the client,
// and on the second connection hand both connections over and navigate), and
// has every live session reload its repositories on a repository update.
//
// Main queue only; the listeners' own work runs on their queues.
class ExternalContentHandOff : public ExternalContentListenerDelegate,
                               public std::enable_shared_from_this<ExternalContentHandOff> {
public:
    ExternalContentHandOff(AppDelegate& appDelegate, SessionRegistry& sessions);
    ~ExternalContentHandOff() override;

    // Starts the repository-update listener, then the external-content listener.
    Task<void> startListeners();
    void stopListeners();

    ExternalContentListener& externalContentListener() { return *externalContentListener_; }
    RepositoryUpdateSocketServer& repositoryUpdateServer() { return *repositoryUpdateServer_; }

    void handleExternalContentRequest(const ExternalContentRequest& request, const std::string& connectionId,
                                      int descriptor) override;
    void handleExternalContentConnection(const ExternalContentRequest& request, const std::string& connectionId,
                                         int infrastructureSocketFD, int pluginSocketFD) override;
    void externalContentConnectionExpired(const std::string& connectionId) override;

    void handleRepositoryUpdate(const std::string& repositoryPath);

    // The saved servers in stored order.
    static std::vector<SavedServer> loadSavedServers();
    // The first saved server without a user name whose host equals hostname, ignoring case.
    static std::optional<SavedServer> matchingServer(const std::vector<SavedServer>& servers,
                                                     const std::string& hostname);

    // A prepared hand-off that waits for its second connection.
    struct PendingExternalConnection {
        SavedServer server;
        ExternalContentRequest request;
        std::shared_ptr<BrowserWindowController> windowController;
        std::shared_ptr<KestroframeView> frameworkView;
    };
    const std::map<std::string, PendingExternalConnection>& pendingExternalConnections() const {
        return pendingExternalConnections_;
    }
    // The framework view placed in a window for an outside request; null when none.
    std::shared_ptr<KestroframeView> frameworkView(const std::shared_ptr<BrowserWindowController>& windowController);

private:
    Task<void> handOff(SavedServer server, ExternalContentRequest request, std::string connectionId);
    Task<void> complete(PendingExternalConnection entry, int infrastructureSocketFD, int pluginSocketFD);
    Task<std::shared_ptr<BrowserSession>> createSession(const SavedServer& server);

    AppDelegate& appDelegate_;
    SessionRegistry& sessions_;
    std::shared_ptr<ExternalContentListener> externalContentListener_;
    std::shared_ptr<RepositoryUpdateSocketServer> repositoryUpdateServer_;
    std::map<std::string, PendingExternalConnection> pendingExternalConnections_;
};

} // namespace wendar
