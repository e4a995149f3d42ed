/*
 * Runs one browser session over an SSH client process. create launches the client through the
 * launcher and attaches to a duplicate of its socket; createAttached attaches to a socket it is
 * given. Both start observing the repository settings before attaching. Attaching hands the socket
 * to the link on its queue, watches the client's exit and starts loading backend definitions.
 * Teardown ends in handleDisconnected, which runs once; the exit watch's source pointer is cleared
 * there, in its cancel handler, in the destructor and when the monitor restarts.
 */
#include "app/session/BrowserSession.h"

#include "platform/values/UnicodeText.h"
#include "app/session/BrowserSessionSnapshot.h"
#include "app/session/ErrorText.h"
#include "app/session/BackendRepositorySettings.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace wendar {

BrowserSession::BrowserSession(ConstructionKey, SessionServices services, const SavedServer& server,
                               std::optional<SecretText> password, PassphrasePromptHandler passphrasePromptHandler)
    : services_(std::move(services)), serverID_(server.id.uuidString()),
      serverDisplayName_(server.displayName),
      authentication_(server.authentication),
      credentialPassword_(std::move(password)),
      originalSSHHost_(server.connectionTarget()),
      providedUsername_(server.username),
      kestroSSHSocket_(SocketToKestroSSH::make()),
      kestroAgentState_(KestroAgentState::notChecked()),
      snapshot_(std::make_shared<const BrowserSessionSnapshot>()),
      username_(server.username),
      portForwards_(UserDefaults::standard(), "PortForwardHistory_" + serverID_, PortForwards::faviconFolder(serverID_),
                    [this](const std::string& line) { log(line); }),
      passphrasePromptHandler_(std::move(passphrasePromptHandler)) {
    std::string trimmedHost = trimmingWhitespaceAndNewlines(server.hostname);
    // A blank hostname keeps the raw text, so baseHost_ is empty only when the saved hostname is
    // empty.
    baseHost_ = trimmedHost.empty() ? server.hostname : trimmedHost;
}

BrowserSession::~BrowserSession() {
    if (kestrosshTerminationSource_) {
        // Cancelled here too, for sessions destroyed without passing through handleDisconnected.
        kestrosshTerminationSource_->cancel();
    }
    // A session whose creation failed was never torn down.
    stopObservingRepositorySettings();
}

Task<std::shared_ptr<BrowserSession>> BrowserSession::create(SessionServices services, SavedServer server,
                                                             std::optional<SecretText> password,
                                                             PassphrasePromptHandler passphrasePromptHandler) {
    auto session = std::make_shared<BrowserSession>(ConstructionKey(), std::move(services), server,
                                                    std::move(password), std::move(passphrasePromptHandler));
    // Must follow make_shared: weak_from_this is empty until a shared_ptr owns the object, and the
    // observers would never find the session.
    session->observeRepositorySettings();

    std::optional<std::string> agentSocketPath = co_await session->resolveSSHAgentSocketPath();
    LaunchResult launched = co_await session->launchKestroSSHViaXPC(agentSocketPath);

    // errno is read right after dup, before releasing the handle can change it.
    int socketFD = ::dup(launched.fileHandle.fileDescriptor());
    int dupError = errno;
    // The launcher's handle is released here; the session keeps only its duplicate.
    launched.fileHandle = ipc::FileHandle();
    if (socketFD < 0) {
        // Thrown only after the launcher's handle has been released above.
        throw BrowserSessionError::posixFailure(dupError, "dup socket from XPC");
    }
    co_await session->attachToKestroSSH(socketFD, launched.processID);
    co_return session;
}

Task<std::shared_ptr<BrowserSession>> BrowserSession::createAttached(SessionServices services, SavedServer server,
                                                                     std::optional<SecretText> password,
                                                                     PassphrasePromptHandler passphrasePromptHandler,
                                                                     int socketFD, int32_t processID) {
    auto session = std::make_shared<BrowserSession>(ConstructionKey(), std::move(services), server,
                                                    std::move(password), std::move(passphrasePromptHandler));
    session->observeRepositorySettings();
    // The given descriptor is attached as it is, with no duplicate taken.
    co_await session->attachToKestroSSH(socketFD, processID);
    co_return session;
}

void BrowserSession::observeRepositorySettings() {
    // The catalogue starts from the resolved list, so a later notification carrying the same list
    // changes nothing.
    catalogue_.setRepositoryURLs(BackendRepositorySettings::shared().resolvedRepositoryURLs());
    std::weak_ptr<BrowserSession> weakSelf = weak_from_this();
    repositoryObserver_ = NotificationCenter::defaultCenter().addObserver(
        BackendRepositorySettings::BackendRepositoriesDidChangeNotification, nullptr,
        [weakSelf](const Notification&) {
            // Weak captures let the notification centre hold these closures without keeping the
            // session alive; a destroyed session is skipped.
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            // A list stored as it was (the settings window stores its rows as each
            // field loses the focus) is no new list: starting the catalogue afresh
            // would forget every backend's state and announced apps, which only the
            // agent can tell again, and not at all while it is lost.
            std::vector<URL> resolved = BackendRepositorySettings::shared().resolvedRepositoryURLs();
            if (resolved != self->repositoryURLs()) {
                self->setRepositoryURLs(std::move(resolved));
            }
        });
    // The switch shows or hides the local section ("Your backends (Beta)" with
    // its New backend tile) even when the list it resolves to stays the same:
    // the pages are built again from the tables as they are.
    localBackendsObserver_ = NotificationCenter::defaultCenter().addObserver(
        BackendRepositorySettings::LocalBackendsEnabledDidChangeNotification, nullptr,
        [weakSelf](const Notification&) {
            if (auto self = weakSelf.lock()) {
                self->updateAllStartPages();
            }
        });
}

void BrowserSession::stopObservingRepositorySettings() {
    // Each token is reset after removal, so the call from handleDisconnected and the later one
    // from the destructor remove each observer only once.
    for (std::optional<NotificationObserverToken>* observer : {&repositoryObserver_, &localBackendsObserver_}) {
        if (*observer) {
            NotificationCenter::defaultCenter().removeObserver(**observer);
            observer->reset();
        }
    }
}

Task<void> BrowserSession::attachToKestroSSH(int socketFD, int32_t processID) {
    // Keeps the session alive across the awaits below.
    auto self = shared_from_this();
    auto link = kestroSSHSocket_;
    // attach and setDelegate run on the link's own queue. The delegate is passed weakly, so the
    // link does not own the session.
    co_await onQueue(link->q(), [link, socketFD] { link->attach(socketFD); });
    std::weak_ptr<SocketToKestroSSHDelegate> delegate = std::static_pointer_cast<SocketToKestroSSHDelegate>(self);
    co_await onQueue(link->q(), [link, delegate] { link->setDelegate(delegate); });

    startSSHProcessMonitor(processID);
    std::printf("Launched KestroSSH process %d via XPC\n", processID);
    std::fflush(stdout);
    portForwards_.loadHistory();

    // A captureless coroutine lambda takes the weak pointer as a parameter. Parameters are copied
    // into the coroutine frame, whereas captures would live in the temporary lambda destroyed at
    // the end of this statement.
    spawn([](std::weak_ptr<BrowserSession> weak) -> Task<void> {
        if (auto strong = weak.lock()) {
            co_await strong->loadBackendDefinitions();
        }
    }(weak_from_this()));
}

void BrowserSession::startSSHProcessMonitor(int32_t pid) {
    // A previous watch is cancelled and dropped, so only one source reports the exit.
    if (kestrosshTerminationSource_) {
        kestrosshTerminationSource_->cancel();
        kestrosshTerminationSource_.reset();
    }
    kestroSSHProcessID_ = pid;
    // The handle is taken now, while the number surely names our SSH client, and
    // kept until its exit: whoever ends the process later goes through it.
    kestroSSHProcess_ = ProcessHandle::open(pid);
    if (!kestroSSHProcess_) {
        // Gone before we could watch it: behave as if the exit was seen.
        log("SSH client process " + std::to_string(pid) + " is not running");
        handleSocketClosed();
        return;
    }
    // Exit events are delivered on the main queue, where the session's state is used.
    auto source = DispatchSource::makeProcessExit(kestroSSHProcess_, DispatchQueue::main());
    std::weak_ptr<BrowserSession> weakSelf = weak_from_this();
    source->setEventHandler([weakSelf] {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        if (self->kestroSSHProcess_) {
            // Not our child in general (the launcher started it); reaping is harmless when it is.
            self->kestroSSHProcess_->reapIfEndedChild();
            // Once reaped its number may go to any process: the session keeps no
            // hold that anything could signal.
            self->kestroSSHProcess_.reset();
        }
        // The link is closed and its delegate cleared on the link's queue, in a spawned task, so
        // the exit handler does not wait for it.
        auto link = self->kestroSSHSocket_;
        spawn([](std::shared_ptr<SocketToKestroSSH> link) -> Task<void> {
            co_await onQueue(link->q(), [link] {
                link->close();
                link->setDelegate({});
            });
        }(link));
        // Cancelling after the exit runs the cancel handler below, which clears the member.
        if (self->kestrosshTerminationSource_) {
            self->kestrosshTerminationSource_->cancel();
        }
        // Waiting requests would otherwise hang until the teardown.
        self->failAllPendingRequests();
    });
    source->setCancelHandler([weakSelf, raw = source.get()] {
        if (auto self = weakSelf.lock()) {
            // Compared with the pointer this source was made with, so cancelling an older source
            // after a restart does not clear the newer one.
            if (self->kestrosshTerminationSource_.get() == raw) {
                self->kestrosshTerminationSource_.reset();
            }
        }
    });
    kestrosshTerminationSource_ = source;
    source->resume();
}

void BrowserSession::tearDown(bool immediate) {
    // Local state is cleared first, so nothing from this connection survives, whether or not the
    // disconnect request below succeeds.
    portForwards_.clearMappings();
    hostedAppsByBackend_.clear();
    portForwards_.clearAllPending();
    hasResumedSavedPortForwards_ = false;
    pendingBackendAutoStart_.clear();
    unsubscribeAllBackendLogs();
    agentLink_.close();
    updateAllBackendLogViews();

    // Immediate teardown skips sending the disconnect request.
    if (immediate) {
        handleDisconnected();
        return;
    }
    // The task owns a shared_ptr, so the session stays alive until handleDisconnected has run. A
    // failed request is only logged, and disconnection still completes.
    spawn([](std::shared_ptr<BrowserSession> self) -> Task<void> {
        try {
            co_await self->sendDisconnectRequest();
        } catch (const std::exception& error) {
            self->logSession("Failed to request disconnect: " + describeError(error));
        }
        self->handleDisconnected();
    }(shared_from_this()));
}

void BrowserSession::handleDisconnected() {
    // Runs once: every later call returns here.
    if (disconnected_) {
        return;
    }
    disconnected_ = true;
    startClosingTask();
    failAllPendingRequests();
    cancelAgentConnectionTask();
    agentLink_.close();
    kestroAgentSocketPath_.reset();
    if (kestrosshTerminationSource_) {
        // The member is reset before cancel, so the cancel handler finds it already cleared.
        auto source = kestrosshTerminationSource_;
        kestrosshTerminationSource_.reset();
        source->cancel();
    }
    logSession("Disconnected");
    stopObservingRepositorySettings();
}

std::string BrowserSession::sshDestination() const {
    // A non-blank hostname_ overrides baseHost_, and a non-blank username_ is prefixed: username "
    // user " with host "h" gives "user@h".
    std::string host = baseHost_;
    if (hostname_) {
        std::string trimmed = trimmingWhitespaceAndNewlines(*hostname_);
        if (!trimmed.empty()) {
            host = trimmed;
        }
    }
    if (username_) {
        std::string user = trimmingWhitespaceAndNewlines(*username_);
        if (!user.empty()) {
            return user + "@" + host;
        }
    }
    return host;
}

namespace {
std::string hostPart(const std::string& text) {
    // Example: "user@h" gives "h", while "user@ " has nothing after the "@" and returns the whole
    // text.
    auto at = text.find('@');
    if (at == std::string::npos) {
        return text;
    }
    std::string after = trimmingWhitespaceAndNewlines(text.substr(at + 1));
    return after.empty() ? text : after;
}
} // namespace

std::string BrowserSession::displayHost() const {
    // Tried in order: the base host, the host part of the original SSH target, hostname_, and
    // finally the original target as it is.
    std::string candidate = trimmingWhitespaceAndNewlines(baseHost_);
    if (!candidate.empty()) {
        return candidate;
    }
    candidate = trimmingWhitespaceAndNewlines(hostPart(originalSSHHost_));
    if (!candidate.empty()) {
        return candidate;
    }
    if (hostname_) {
        candidate = trimmingWhitespaceAndNewlines(*hostname_);
        if (!candidate.empty()) {
            return candidate;
        }
    }
    return originalSSHHost_;
}

std::string BrowserSession::displayDestination() const {
    // With no user the host stands alone; with no host the user does.
    std::string user = username_ ? trimmingWhitespaceAndNewlines(*username_) : std::string();
    if (user.empty()) {
        return displayHost();
    }
    std::string host = displayHost();
    return host.empty() ? user : user + "@" + host;
}

void BrowserSession::log(const std::string& line) const {
    // Flushed at once, so each line shows even when standard output is buffered.
    std::printf("BrowserSession %s: %s\n", serverID_.c_str(), line.c_str());
    std::fflush(stdout);
}

void BrowserSession::logSession(const std::string& line) const {
    std::printf("SSH Session %s: %s\n", serverID_.c_str(), line.c_str());
    std::fflush(stdout);
}

} // namespace wendar
