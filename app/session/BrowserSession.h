#pragma once

#include "app/session/AgentLink.h"
#include "app/session/BackendCatalogue.h"
#include "app/session/BrowserSessionError.h"
#include "app/session/BrowserSessionRecords.h"
#include "app/session/LogSubscriptions.h"
#include "app/session/PendingRequests.h"
#include "app/session/PortForwards.h"
#include "app/session/SavedServer.h"
#include "app/session/SessionClock.h"
#include "app/session/SessionServices.h"
#include "app/session/SteadySessionClock.h"
#include "app/session/SocketToKestroSSH.h"
#include "platform/dispatch/DispatchSource.h"
#include "platform/dispatch/ProcessHandle.h"
#include "platform/dispatch/Task.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/ipc/FileHandle.h"
#include "platform/values/URL.h"
#include "shared/sshprotocol/SecretText.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

namespace wendar {

class BrowserSessionWindow;
struct BrowserSessionSnapshot;

// The live connection to one saved server: its own SSH client process, the link
// to it, the login, the port forwards and everything the windows show of it.
//
// Main queue only: every field is read and written there and every task it starts
// runs there. Always owned through a shared_ptr (tasks and callbacks hold it weakly).
// The implementation is split by concern: BrowserSession.cpp (creation, process
// watch, teardown), BrowserSessionRequests.cpp (request ids, pending requests and
// server messages), BrowserSessionLogin.cpp, BrowserSessionForwarding.cpp.
class BrowserSession : public SocketToKestroSSHDelegate, public std::enable_shared_from_this<BrowserSession> {
public:
    using RemoteEndpoint = BrowserSessionRemoteEndpoint;
    using PortForwardHistoryEntry = BrowserSessionPortForwardHistoryEntry;
    using FaviconSource = BrowserSessionFaviconSource;
    using TitleSource = BrowserSessionTitleSource;
    using HostedWebApp = BrowserSessionHostedWebApp;
    using PassphrasePromptRequest = BrowserSessionPassphrasePromptRequest;
    using KestroAgentState = BrowserSessionKestroAgentState;
    using KestroAgentConnectionStateError = BrowserSessionKestroAgentConnectionStateError;
    using RemoteCommandResult = BrowserSessionRemoteCommandResult;
    using RemoteCommandError = BrowserSessionRemoteCommandError;
    using AppBackendStatus = BrowserSessionAppBackendStatus;
    using BackendDefinition = BrowserSessionBackendDefinition;
    using BackendSectionModel = BrowserSessionBackendSectionModel;
    using RepositorySource = BrowserSessionRepositorySource;

    // Asks the user for a key passphrase; answers none on cancel. Runs on the main queue.
    // The answer travels as a SecretText from the prompt to the link.
    using PassphrasePromptHandler = std::function<Task<std::optional<SecretText>>(PassphrasePromptRequest)>;

    enum class PersistentPortForwardKind { history, hosted };

    // How long a teardown waits for the SSH client to acknowledge the disconnect.
    static constexpr std::chrono::milliseconds disconnectAcknowledgementTimeout{5000};
    // How long the closing task waits for the terminate frame to leave the link
    // before it closes the link anyway (an SSH client that is alive but not reading).
    static constexpr std::chrono::milliseconds closingFlushTimeout{5000};

    struct KeyPair {
        std::optional<std::vector<uint8_t>> publicKey;
        std::vector<uint8_t> privateKey;
    };

    struct ForwardedPortPair {
        int32_t local = 0;
        RemoteEndpoint remote;
    };

    // Creation: starts the SSH client process through the launcher service and
    // attaches the link to it. Not logged in yet: call connect() next. The
    // session makes all its service calls through services.
    static Task<std::shared_ptr<BrowserSession>> create(SessionServices services, SavedServer server,
                                                        std::optional<SecretText> password,
                                                        PassphrasePromptHandler passphrasePromptHandler);
    // The same steps on a socket to an SSH client process that the caller started
    // (tests and tools that play the launcher). Takes the descriptor.
    static Task<std::shared_ptr<BrowserSession>> createAttached(SessionServices services, SavedServer server,
                                                                std::optional<SecretText> password,
                                                                PassphrasePromptHandler passphrasePromptHandler,
                                                                int socketFD, int32_t processID);
    ~BrowserSession() override;

    // --- Destination texts
    std::string sshDestination() const;
    std::string displayHost() const;
    std::string displayDestination() const;

    // --- Login
    Task<void> connect();
    static std::optional<std::string> sshFilename(const std::string& forIdentityPath);

    // --- Port forwarding
    struct PortForwardingResult {
        int32_t localPort = 0;
        RemoteEndpoint endpoint;
    };
    Task<PortForwardingResult> setupPortForwarding(RemoteEndpoint to, std::optional<int32_t> localPort);
    void registerPortForward(const RemoteEndpoint& endpoint, int32_t localPort);
    void stopPortForwarding(int32_t localPort);
    Task<void> sendStopPortForwardRequest(int32_t localPort);
    Task<void> autoForwardEndpoint(RemoteEndpoint endpoint, std::optional<int32_t> preferredLocalPort,
                                   PersistentPortForwardKind kind);
    bool isPersistentPortForward(const RemoteEndpoint& endpoint, PersistentPortForwardKind kind) const;
    std::vector<ForwardedPortPair> forwardedPortPairs() const;

    // --- Requests to the SSH client process
    Task<void> sendDisconnectRequest();
    Task<void> sendInitialPrivateKeyRequest(std::string hostname, std::optional<std::string> username, int32_t port,
                                            KeyPair keyPair, std::optional<SecretText> passphrase);
    Task<void> sendInitialPasswordRequest(std::string hostname, std::optional<std::string> username, int32_t port,
                                          SecretText password);
    Task<RemoteCommandResult> executeRemoteCommand(std::string command, std::optional<std::vector<uint8_t>> stdin);
    Task<void> requestKestroAgentConnection(std::string at);

    // --- Port history
    void setHistoryFavicon(const RemoteEndpoint& forEndpoint, std::vector<uint8_t> data, FaviconSource source);
    void setHistoryTitle(const RemoteEndpoint& forEndpoint, std::optional<std::string> title, TitleSource source);
    std::optional<int32_t> historyLocalPort(const RemoteEndpoint& forEndpoint) const;
    void removeHistoryEntry(const RemoteEndpoint& forEndpoint);
    void setHistoryBackendIdentifier(const RemoteEndpoint& forEndpoint, const std::string& backendIdentifier);
    std::optional<std::string> backendIdentifier(const RemoteEndpoint& forEndpoint) const;
    // The defaults key of this server's history.
    std::string portForwardHistoryKey() const;

    // --- Windows
    // The session holds its windows weakly, in the order of addition.
    void addWindowController(const std::shared_ptr<BrowserSessionWindow>& controller);
    // True when no window is left (the session is then being torn down).
    bool removeWindowController(const std::shared_ptr<BrowserSessionWindow>& controller);
    // Both pushes are coalesced: the first call of a main-loop turn writes the
    // windows at once, later calls of the same turn make one more push at the next turn.
    void updateAllStartPages();
    void updateAllBackendLogViews();
    // What the windows show of the session, made anew at each push to them; every
    // window reads the same one. Never null.
    std::shared_ptr<const BrowserSessionSnapshot> snapshot() const { return snapshot_; }
    void agentStateDidChange();
    void showBackendInstallFailedAlert(const std::string& backendIdentifier, const std::string& log);
    void showBackendStartFailedAlert(const std::string& backendIdentifier, const std::string& message);

    // --- Backends as the pages show them (BrowserSessionBackendSections.cpp)
    std::vector<AppBackendStatus> currentBackendStatuses() const;
    // The agent as the logs page lists it, above the backends.
    AppBackendStatus sessionAgentStatusEntry() const;
    std::vector<BackendSectionModel> currentBackendSections() const;
    template <typename Table> static std::vector<std::string> sortedBackendIdentifiers(const Table& table) {
        std::vector<std::string> identifiers;
        for (const auto& entry : table) {
            identifiers.push_back(entry.first);
        }
        sortInPlainOrder(identifiers);
        return identifiers;
    }

    // --- Backend repositories (BrowserSessionRepositories.cpp; BackendCatalogue reads them)
    // The most a package download may hold.
    static constexpr size_t maximumPackageBytes = size_t(1) << 30;
    // A package goes to the agent in agent-data messages of this size, far below
    // the link's frame limit; the next one is queued only once the link has no
    // more than this left to write, so the package is held once, in the session.
    static constexpr size_t packagePieceBytes = size_t(512) << 10;
    void setRepositoryURLs(std::vector<URL> urls);
    Task<void> loadBackendDefinitions();
    // Reloads every repository in the background; with installUpdates, then
    // reinstalls changed local packages below changedRepositoryURL (or below every
    // repository when none is given).
    void reloadBackendRepositories(std::optional<URL> changedRepositoryURL, bool installUpdates);
    const std::vector<URL>& repositoryURLs() const { return catalogue_.repositoryURLs(); }
    const std::map<std::string, BackendDefinition>& backendDefinitions() const { return catalogue_.definitions(); }
    bool backendDefinitionsLoaded() const { return catalogue_.isLoaded(); }
    const std::map<std::string, RepositorySource>& backendSourceByIdentifier() const { return catalogue_.sources(); }

    // --- Backend lifecycle (BrowserSessionBackendLifecycle.cpp)
    void startBackend(const std::string& identifier);
    void stopBackend(const std::string& identifier);
    void startOrInstallBackend(const std::string& identifier);
    void refreshBackendStatus(const std::string& identifier);
    void refreshAllBackendStatuses();
    void updateBackend(const std::string& identifier);
    void removeBackend(const std::string& identifier);
    void installBackend(const std::string& identifier, bool restart);

    // Bounds on what the agent can make the session keep, far above real use: a
    // broken or hostile agent cannot grow the session's tables without end.
    // Backends that no repository lists, with a state or a log:
    static constexpr size_t maximumUnlistedBackends = 1000;
    static constexpr size_t maximumBackendLogSnapshots = 100;
    // Web apps announced by all backends together (each one gets a forward):
    static constexpr size_t maximumHostedApps = 256;

    // --- Backend logs (BrowserSessionBackendLogs.cpp)
    static constexpr int logSubscriptionBytes = 65536;
    void subscribeToBackendLogs(const std::string& consumerToken, std::optional<std::string> backendIdentifier);
    void unsubscribeAllBackendLogs();
    static void trimLogSnapshot(BackendLogsSnapshot& snapshot);
    const std::map<std::string, BackendLogsSnapshot>& backendLogSnapshots() const { return backendLogSnapshots_; }

    // ===== Remote agent: remote commands, agent channel, line protocol, deployment =====
    // (BrowserSessionRemoteCommands.cpp, BrowserSessionAgentChannel.cpp,
    // BrowserSessionAgentProtocol.cpp, BrowserSessionAgentDeployment.cpp)

    // Sends one command line (ending in a line feed) to the agent and returns at
    // once. The agent state is read when the send task runs: only connected sends;
    // otherwise, or when the send fails, failureHandler (if any) gets the error.
    // description is the line without its line feed, for the log.
    using AgentCommandFailureHandler = std::function<void(std::exception_ptr)>;
    void sendAgentCommand(std::string line, std::string description,
                          AgentCommandFailureHandler failureHandler = nullptr);

    // The agent source that is uploaded: the resource installed beside the
    // executable (../share/wendar/resources/kestroagent.cpp). None when it is missing.
    static std::optional<URL> agentSourceURL();
    // Learns the remote home folder (records the agent socket path) and whether the
    // agent runs there.
    Task<bool> checkAgentRunning();
    // Uploads the source, builds and starts the agent and waits for its socket.
    Task<void> installAgent();
    // Returns once the agent channel is open; concurrent callers share one attempt.
    Task<void> ensureAgentConnection();
    // The user's request to build and run the agent; acts only from notInstalled
    // or error. Returns at once.
    void installAndConnectAgent();
    // Rebuilds and reconnects the agent in the background, at most one at a time.
    // Until the rebuild ends commands are refused as during an install, and the
    // start page's install and the connection of an agent found running neither
    // build a second time nor announce a state: the rebuild announces how it ended.
    void startAgentAutoUpdate();

    // The agent can end on the server without a word reaching the session (the
    // SSH client only drops what it can no longer deliver). So after a command,
    // and after an install's package, the session asks the agent's version, and
    // takes the agent for stopped when the answer does not come within this time
    // of when it could have come: the time counts from when the question left for
    // the SSH client, and anew whenever bytes still move to or from the agent (an
    // upload that the agent still takes in, an answer still arriving). None turns
    // the check off (scripted agents in tests that answer only what the test sends).
    static constexpr std::chrono::milliseconds defaultAgentAnswerTimeout{5000};
    std::optional<std::chrono::milliseconds> agentAnswerTimeout = defaultAgentAnswerTimeout;
    // The time that wait is measured in; set before the agent is reached.
    std::shared_ptr<const SessionClock> clock = std::make_shared<SteadySessionClock>();

    const std::optional<std::string>& kestroAgentSocketPath() const { return kestroAgentSocketPath_; }
    const std::map<std::string, AppBackendStatus>& backendStatusByIdentifier() const {
        return backendStatusByIdentifier_;
    }
    // ===== end of remote agent (public) =====

    // SocketToKestroSSHDelegate
    void handleServerMessage(const KestroSSHServerMessage& message) override;
    void handleSocketClosed() override;

    // --- Teardown
    void tearDown(bool immediate);
    void handleDisconnected();

    // --- State read by windows and tests
    const std::string& serverID() const { return serverID_; }
    const std::optional<std::string>& serverDisplayName() const { return serverDisplayName_; }
    const std::optional<std::string>& username() const { return username_; }
    const std::optional<std::string>& hostname() const { return hostname_; }
    // "user@host" of the saved server, or the host alone (as the share popover names the server).
    const std::string& originalSSHHost() const { return originalSSHHost_; }
    std::optional<std::string_view> credentialPassword() const {
        return credentialPassword_ ? std::optional<std::string_view>(credentialPassword_->text()) : std::nullopt;
    }
    // Overwrites and drops the login's password or passphrase, for a caller that
    // will not log this session in again.
    void forgetCredentialPassword();
    const KestroAgentState& kestroAgentState() const { return kestroAgentState_; }
    const std::unordered_map<RemoteEndpoint, int32_t>& portMappings() const { return portForwards_.mappings(); }
    const std::map<int32_t, RemoteEndpoint>& reversePortMappings() const { return portForwards_.reverseMappings(); }
    const std::vector<PortForwardHistoryEntry>& portForwardHistory() const { return portForwards_.history(); }
    const std::map<std::string, std::vector<HostedWebApp>>& hostedAppsByBackend() const { return hostedAppsByBackend_; }
    bool hasResumedSavedPortForwards() const { return hasResumedSavedPortForwards_; }
    // The number the launcher reported, for logs and tests: it may name another
    // process once the SSH client has ended, so nothing signals through it.
    pid_t kestroSSHProcessID() const { return kestroSSHProcessID_; }
    // The SSH client process, held from the start of its watch until its exit is
    // seen; none afterwards (and when it had gone before the watch began).
    const std::shared_ptr<ProcessHandle>& kestroSSHProcess() const { return kestroSSHProcess_; }
    std::function<void(const KestroAgentState&)> onKestroAgentStateChanged;

    // Only create() can name the key: every session is shared from the start.
    class ConstructionKey {
        friend class BrowserSession;
        explicit ConstructionKey() = default;
    };
    BrowserSession(ConstructionKey, SessionServices services, const SavedServer& server,
                   std::optional<SecretText> password, PassphrasePromptHandler passphrasePromptHandler);

private:

    // Creation and watch
    Task<std::optional<std::string>> resolveSSHAgentSocketPath();
    struct LaunchResult {
        ipc::FileHandle fileHandle;
        int32_t processID = 0;
    };
    Task<LaunchResult> launchKestroSSHViaXPC(std::optional<std::string> sshAgentSocketPath);
    void startSSHProcessMonitor(int32_t pid);
    void observeRepositorySettings();
    void stopObservingRepositorySettings();
    Task<void> attachToKestroSSH(int socketFD, int32_t processID);

    // Login
    Task<void> authenticate(const struct SSHConfig& config);
    Task<void> authenticateWithDefaults();
    Task<void> authenticateWithPassword(const std::string& host, const std::optional<std::string>& user, int32_t port);
    Task<void> authenticateWithKeyFile(const std::string& host, const std::optional<std::string>& user, int32_t port);
    Task<bool> checkSSHFileExistsViaXPC(std::string filename);
    Task<KeyPair> loadSSHKeyPairViaXPC(std::string filename);
    void completeLogin();

    // Requests
    uint32_t takeSocketRequestID();
    template <typename T>
    Task<T> sendRequest(PendingRequests<T>& table, uint32_t id, KestroSSHClientMessage message,
                        std::string sentLine, std::string failedLinePrefix);
    void sendInTask(KestroSSHClientMessage message, std::function<void()> onSent,
                    std::function<void(std::exception_ptr)> onFailed);
    void handlePassphraseRequest(const KestroSSHServerMessage::RequestPrivateKeyPassphrase& request);
    void handleRemoteCommandResponse(uint32_t id, std::optional<RemoteCommandResult> result,
                                     std::exception_ptr error);
    void handleAgentConnectionResponse(uint32_t id, std::exception_ptr error);
    void failAllPendingRequests();
    void startClosingTask();

    void startStopTask(int32_t localPort);

    Task<void> resumeSavedPortForwards();
    void recordPortForwardHistory(const RemoteEndpoint& endpoint, int32_t localPort);
    enum class BackendAlert { installFailed, startFailed };
    void presentBackendAlert(const std::string& backendIdentifier, const std::string& text, BackendAlert alert);
    // The live windows in the order of addition.
    std::vector<std::shared_ptr<BrowserSessionWindow>> liveWindows() const;
    void pushStartPages();
    void pushBackendLogViews();
    struct CoalescedPush;
    void pushCoalesced(CoalescedPush BrowserSession::*state, void (BrowserSession::*push)());
    // Where the session shows an alert: the key window, else the first live one; null without windows.
    std::shared_ptr<BrowserSessionWindow> alertWindow() const;
    void setKestroAgentState(KestroAgentState state);

    // Backend repositories
    void applyBackendDefinitions(BackendCatalogue::Contents contents);
    void installRepositoryUpdates(const URL& location, const std::map<std::string, AppBackendStatus>& previous);
    static void sortInPlainOrder(std::vector<std::string>& identifiers);

    // Backend lifecycle and install
    void scheduleReloadAfterRestart(const std::string& identifier);
    void startReloadTask(const std::string& identifier);
    bool reloadPagesForBackend(const std::string& identifier);
    void installBackendOnceLoaded(const std::string& identifier, bool restart, bool mayLoad);
    Task<std::vector<uint8_t>> loadBackendPackage(BackendDefinition definition);
    Task<void> sendBackendInstall(BackendDefinition definition, std::vector<uint8_t> package);
    void handleBackendInstallFailure(const std::string& identifier, std::exception_ptr error);
    // The link carries one install at a time (its agent-data stream); later ones wait their turn.
    Task<void> takeBackendInstallTurn();
    // Throws the deployment error of any agent state but connected (agentTooNew for
    // an agent newer than us), and installationPending while an auto-update
    // rebuilds the agent.
    void requireConnectedAgent() const;
    void giveBackBackendInstallTurn();

    // Backend logs: after a new agent channel opened, every followed log is asked for again.
    void resubscribeBackendLogs();
    // The snapshot of a backend that the agent sends logs of, made when missing;
    // null (after a log line) when the session already keeps as many as it may.
    BackendLogsSnapshot* logSnapshot(const std::string& identifier);
    // The snapshot of a backend that a window follows, made when missing.
    BackendLogsSnapshot& followedLogSnapshot(const std::string& identifier);
    void storeLogChange(BackendLogsSnapshot& snapshot);

    // The agent's version header must arrive within this time after its channel opened.
    static constexpr std::chrono::milliseconds agentHeaderTimeout{15000};
    void startAgentHeaderTimeout();

    // ===== Remote agent (private) =====
    // installAgent, then ensureAgentConnection; the failure of either, or none.
    Task<std::exception_ptr> installThenConnectAgent();
    void showAgentProtocolTooNewAlert(uint32_t version);
    // The agent channel is no longer read (closed); the logs page shows it so.
    void resetAgentProtocolState();
    void failRemoteCommandRequest(uint32_t id, std::exception_ptr error);
    void failAgentConnectionRequest(uint32_t id, std::exception_ptr error);
    // The session's side of the agent link: what it does about a header, and the
    // handler of each line keyword (BrowserSessionAgentProtocol.cpp).
    AgentLink::Handlers agentLinkHandlers();
    void handleAgentHeader(AgentLink::Header header, uint32_t version);
    void handleStateMessage(const std::string& line);
    void handleAgentVersion(const std::string& line);
    void sendVersionQuery();
    // After a command went out: asks the agent's version, or, while a question is
    // still open, asks again once all are answered (see agentAnswerTimeout).
    void checkAgentAnswers();
    // Queues the question on the link at once, behind everything queued before it
    // (as the open agent-data stream's last part when asStreamPart), and starts the
    // wait for its answer once it has left for the SSH client.
    void askAgentVersion(bool asStreamPart);
    // Waits until the agent answers every question that left, or stays silent for
    // agentAnswerTimeout; at most one wait at a time.
    void watchAgentSilence();
    void handleAgentAnswered();
    // Bytes moved to or from the agent: it could not have answered yet.
    void noteAgentStirred();
    // The check owed by a command that went out while a question was open.
    void askOwedAgentQuestion();
    // The agent stopped answering: its channel is given up, the agent state shows
    // the error (the start page then offers to run it again), and every backend
    // that waited for the agent's word fails.
    void handleAgentStopped();
    // After a successful login check: opens the channel, then announces connected.
    void connectRunningAgent();
    // Announces connected once the channel is open and the agent's version header
    // was accepted (at once when it already was).
    void announceAgentConnectedOnceOpen();
    void cancelAgentConnectionTask();
    static void logUnattributed(const std::string& line); // "BrowserSession: ..."

    // Entry points of the backend, log and hosted-app handling that the agent's lines reach.
    void updateBackendStatus(const std::string& identifier, AppBackendStatus::State state,
                             std::optional<int64_t> remoteRepositoryTimestampMillis);
    void handleLogsMessage(const std::string& line);
    void handleLogsAppendMessage(const std::string& line);
    void handleLogsResetMessage(const std::string& line);
    void handleLogsErrorMessage(const std::string& line);
    void handleAppAddMessage(const std::string& line);
    void handleAppRemoveMessage(const std::string& line);
    void handleAppClearMessage(const std::string& identifier);
    // ===== end of remote agent (private) =====

    void log(const std::string& line) const;        // "BrowserSession <id>: ..."
    void logSession(const std::string& line) const; // "SSH Session <id>: ..."

    // Fixed at creation
    SessionServices services_;
    std::string serverID_;
    std::optional<std::string> serverDisplayName_;
    std::shared_ptr<DispatchSource> kestrosshTerminationSource_;
    SavedServer::Authentication authentication_;
    std::optional<SecretText> credentialPassword_;
    std::string originalSSHHost_;
    std::optional<std::string> providedUsername_;
    std::string baseHost_;
    std::shared_ptr<SocketToKestroSSH> kestroSSHSocket_;

    uint32_t nextSocketRequestID_ = 1;
    // The four kinds of socket request draw their ids from nextSocketRequestID_.
    PendingRequests<int32_t> pendingPortForwardRequests_;
    PendingRequests<void> pendingStopPortRequests_;
    PendingRequests<void> pendingDisconnectRequests_;
    PendingRequests<void> pendingAuthRequests_;

    BackendCatalogue catalogue_;
    std::optional<NotificationObserverToken> repositoryObserver_;
    std::optional<NotificationObserverToken> localBackendsObserver_;

    std::map<std::string, AppBackendStatus> backendStatusByIdentifier_;
    std::map<std::string, std::vector<HostedWebApp>> hostedAppsByBackend_;
    std::map<std::string, BackendLogsSnapshot> backendLogSnapshots_;
    bool hasResumedSavedPortForwards_ = false;
    std::set<std::string> pendingBackendAutoStart_;
    LogSubscriptions logSubscriptions_;
    // Stopped once the header came, or when a new wait for it begins.
    std::stop_source agentHeaderWait_;

    PendingRequests<RemoteCommandResult> pendingCommandRequests_;
    bool backendInstallSending_ = false;
    std::deque<Continuation<void>> backendInstallsWaiting_;
    PendingRequests<void> pendingKestroAgentConnectRequests_;
    std::optional<std::string> kestroAgentSocketPath_;

    // ===== Remote agent fields =====
    AgentLink agentLink_{agentLinkHandlers()};
    bool kestroAgentConnectedAnnouncementPending_ = false;
    // The agent's VERSION questions on the open channel, which it answers in order:
    // asked (queued on the link), handed over (left for the SSH client), answered.
    unsigned agentQuestionsAsked_ = 0;
    unsigned agentQuestionsHandedOver_ = 0;
    unsigned agentQuestionsAnswered_ = 0;
    // An install streams its parts and asks its question as the last one.
    bool agentStreamQuestionPending_ = false;
    // A command went out while a question was open: ask again once all are answered.
    bool agentQuestionOwed_ = false;
    // When the agent last could not have answered yet: a question left, or bytes moved.
    SessionClock::time_point agentLastStirred_;
    // The running silence watch (0: none).
    unsigned agentSilenceWatch_ = 0;
    unsigned agentSilenceWatchesStarted_ = 0;
    // At most one connection attempt per session. Cancelling one clears the field;
    // an attempt that finds another one (or none) there when it ends leaves it alone.
    struct KestroAgentConnectionAttempt {
        std::vector<Continuation<void>> waiters; // everyone awaiting this attempt
    };
    std::shared_ptr<KestroAgentConnectionAttempt> kestroAgentConnectionTask_;
    bool kestroAgentAutoUpdateRunning_ = false;
    // From the start of an auto-update until its rebuild and connection ended:
    // commands wait as during any install, and no other attempt sets the state.
    bool agentRebuildUnderway_ = false;
    std::set<std::string> pendingBackendAutoRestartAfterInstall_;
    std::set<std::string> backendsNeedingReloadAfterRestart_;
    std::map<std::string, std::vector<RemoteEndpoint>> pendingReloadEndpointsByBackend_;
    // ===== end of remote agent fields =====
    KestroAgentState kestroAgentState_;

    std::vector<std::weak_ptr<BrowserSessionWindow>> windowControllers_;
    // At most one push of each kind per main-loop turn (see pushCoalesced).
    struct CoalescedPush {
        bool pushedThisTurn = false;
        bool pending = false; // another change came in the same turn
    };
    CoalescedPush startPagesPush_;
    CoalescedPush backendLogViewsPush_;
    std::shared_ptr<const BrowserSessionSnapshot> snapshot_;
    std::optional<std::string> username_;
    std::optional<std::string> hostname_;

    PortForwards portForwards_;
    PassphrasePromptHandler passphrasePromptHandler_;

    pid_t kestroSSHProcessID_ = 0;
    std::shared_ptr<ProcessHandle> kestroSSHProcess_;
    bool disconnected_ = false;
};

} // namespace wendar
