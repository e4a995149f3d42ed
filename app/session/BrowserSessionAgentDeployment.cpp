// Deploying the remote agent: finding its source, learning the server's home
// folder and whether the agent runs, building and starting it with a fixed
// script, opening the one agent channel, the auto-update, and the agent state.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"
#include "app/session/KestroAgentDeploymentError.h"
#include "app/session/BrowserSessionWindow.h"
#include "platform/values/FileReading.h"
#include "platform/values/UnicodeText.h"


#include <cerrno>
#include <filesystem>

namespace wendar {

namespace {

// The remote texts are sent exactly as written here: the server's shell runs them.
constexpr const char* homeCommand = R"script(printf %s "$HOME")script";

constexpr const char* checkScript = R"script(socket_path="$HOME/.kestroagent/kestroagent.sock"
binary_path="$HOME/.kestroagent/kestroagent"
if [ -S "$socket_path" ]; then
    if command -v pgrep >/dev/null 2>&1; then
        if pgrep -f "$binary_path" >/dev/null 2>&1; then
            exit 0
        fi
    else
        exit 0
    fi
fi
exit 1)script";

constexpr const char* installScript = R"script(set -e
root="$HOME/.kestroagent"
socket="$HOME/.kestroagent/kestroagent.sock"
binary="$root/kestroagent"
log="$HOME/.kestroagent/kestroagent.log"
tmp="$root/kestroagent.cpp.tmp"
src="$root/kestroagent.cpp"

mkdir -p "$root"
chmod 700 "$root"

cat > "$tmp"
mv "$tmp" "$src"

compiler=""
if command -v g++ >/dev/null 2>&1; then
    compiler="g++"
elif command -v clang++ >/dev/null 2>&1; then
    compiler="clang++"
else
    echo "No g++ or clang++ found in PATH" >&2
    exit 2
fi

"$compiler" -std=c++17 -O2 -o "$binary.new" "$src"
mv "$binary.new" "$binary"

# Kill any existing kestroagent process of this user
pkill -u "$(id -u)" -x kestroagent 2>/dev/null || true
rm -f "$socket"

if command -v nohup >/dev/null 2>&1; then
    nohup "$binary" > "$log" 2>&1 < /dev/null &
else
    "$binary" > "$log" 2>&1 < /dev/null &
fi

attempts=30
while [ $attempts -gt 0 ]; do
    if [ -S "$socket" ]; then
        exit 0
    fi
    sleep 1
    attempts=$((attempts - 1))
done
echo "Timed out waiting for $socket" >&2
exit 3)script";

} // namespace

std::optional<URL> BrowserSession::agentSourceURL() {
    // Only the installed resource: a file that merely lies in the current folder
    // must never be compiled and run on the server.
    std::vector<std::filesystem::path> candidates;
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        candidates.push_back(
            (executable.parent_path() / ".." / "share" / "wendar" / "resources" / "kestroagent.cpp").lexically_normal());
    }
    for (const auto& candidate : candidates) {
        if (std::filesystem::is_regular_file(candidate, error)) {
            return URL::fileURL(candidate.string(), false);
        }
    }
    return std::nullopt;
}

Task<bool> BrowserSession::checkAgentRunning() {
    auto self = shared_from_this();
    RemoteCommandResult home = co_await executeRemoteCommand(homeCommand, std::nullopt);
    const std::string homeFolder = trimmingWhitespaceAndNewlines(home.output);
    if (home.exitStatus != 0 || homeFolder.empty()) {
        throw KestroAgentDeploymentError::invalidHomeDirectory();
    }
    log("remote HOME=" + homeFolder);
    kestroAgentSocketPath_ = homeFolder + "/.kestroagent/kestroagent.sock";

    RemoteCommandResult check = co_await executeRemoteCommand(checkScript, std::nullopt);
    const bool running = check.exitStatus == 0;
    log(std::string("kestroagent already running=") + (running ? "true" : "false"));
    co_return running;
}

Task<void> BrowserSession::installAgent() {
    auto self = shared_from_this();
    std::optional<URL> source = agentSourceURL();
    if (!source) {
        throw KestroAgentDeploymentError::missingSource();
    }
    FileReading reading = readWholeFile(source->path());
    if (reading.error != 0) {
        throw BrowserSessionError::posixFailure(reading.error, reading.failedCall + (" " + source->path()));
    }
    std::vector<uint8_t> contents = std::move(reading.bytes);
    log("installing kestroagent remotely (" + std::to_string(contents.size()) + " bytes)");

    RemoteCommandResult result = co_await executeRemoteCommand(installScript, std::move(contents));
    switch (result.exitStatus) {
    case 0:
        log("kestroagent installed and socket detected");
        co_return;
    case 3:
        throw KestroAgentDeploymentError::waitTimedOut();
    case 2:
        throw KestroAgentDeploymentError::compilerUnavailable();
    default: {
        std::string message;
        for (const std::string& stream : {result.output, result.stderr}) {
            std::string trimmed = trimmingWhitespaceAndNewlines(stream);
            if (!trimmed.empty()) {
                message += (message.empty() ? "" : "\n") + trimmed;
            }
        }
        throw KestroAgentDeploymentError::buildFailed(message);
    }
    }
}

Task<void> BrowserSession::ensureAgentConnection() {
    if (agentLink_.isOpen()) {
        co_return;
    }
    auto self = shared_from_this();
    // The checks and the storing of a new attempt happen without a suspension in
    // between, so at most one connect request is in flight.
    std::shared_ptr<KestroAgentConnectionAttempt> attempt = kestroAgentConnectionTask_;
    if (attempt) {
        log("awaiting existing kestroagent connection task");
    } else {
        attempt = std::make_shared<KestroAgentConnectionAttempt>();
        kestroAgentConnectionTask_ = attempt;
        spawn([](std::weak_ptr<BrowserSession> weak,
                 std::shared_ptr<KestroAgentConnectionAttempt> attempt) -> Task<void> {
            std::exception_ptr failure;
            if (auto self = weak.lock()) {
                self->agentLink_.close();
                self->updateAllBackendLogViews();
                if (!self->kestroAgentSocketPath_) {
                    failure = std::make_exception_ptr(KestroAgentConnectionStateError::socketPathUnavailable());
                } else {
                    try {
                        co_await self->requestKestroAgentConnection(*self->kestroAgentSocketPath_);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                // A cancelled or superseded attempt finds another one (or none) here.
                if (self->kestroAgentConnectionTask_ == attempt) {
                    self->kestroAgentConnectionTask_.reset();
                }
            }
            std::vector<Continuation<void>> waiters = std::move(attempt->waiters);
            attempt->waiters.clear();
            for (Continuation<void>& waiter : waiters) {
                if (failure) {
                    waiter.resumeThrowing(failure);
                } else {
                    waiter.resume();
                }
            }
        }(weak_from_this(), attempt));
    }
    co_await withContinuation<void>([attempt](Continuation<void> waiter) { attempt->waiters.push_back(waiter); });
}

void BrowserSession::cancelAgentConnectionTask() {
    // The attempt still completes its waiters; it only no longer owns the field.
    kestroAgentConnectionTask_.reset();
}

void BrowserSession::connectRunningAgent() {
    spawn([](std::shared_ptr<BrowserSession> self) -> Task<void> {
        std::exception_ptr failure;
        try {
            co_await self->ensureAgentConnection();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            self->log("kestroagent connection failed: " + describeError(failure));
        }
        if (self->agentRebuildUnderway_) {
            // The agent turned out to need rebuilding meanwhile: the rebuild tells how it went.
            co_return;
        }
        if (failure) {
            self->setKestroAgentState(KestroAgentState::error(localizedDescription(failure)));
            co_return;
        }
        self->announceAgentConnectedOnceOpen();
    }(shared_from_this()));
}

void BrowserSession::announceAgentConnectedOnceOpen() {
    if (agentLink_.speaksNewerProtocol()) {
        // Its alert and error state stand; this agent must not be talked to.
        kestroAgentConnectedAnnouncementPending_ = false;
        return;
    }
    if (!agentLink_.isOpen() || !agentLink_.headerAccepted()) {
        // The receiver announces it once the agent's version header is accepted.
        kestroAgentConnectedAnnouncementPending_ = true;
        startAgentHeaderTimeout();
        return;
    }
    kestroAgentConnectedAnnouncementPending_ = false;
    agentHeaderWait_.request_stop();
    setKestroAgentState(KestroAgentState::connected());
    refreshAllBackendStatuses();
    // A new channel: the agent knows nothing of the logs that pages follow.
    resubscribeBackendLogs();
}

void BrowserSession::startAgentHeaderTimeout() {
    agentHeaderWait_.request_stop();
    agentHeaderWait_ = std::stop_source();
    spawn([](std::weak_ptr<BrowserSession> weak, std::stop_token headerCame) -> Task<void> {
        if (!co_await sleepFor(agentHeaderTimeout, headerCame)) {
            co_return;
        }
        auto self = weak.lock();
        if (!self || !self->kestroAgentConnectedAnnouncementPending_) {
            co_return;
        }
        // Something holds the socket open but never speaks: give up on this
        // channel so that the user can try again.
        self->log("kestroagent sent no protocol header within " +
                  std::to_string(agentHeaderTimeout.count() / 1000) + " seconds");
        self->kestroAgentConnectedAnnouncementPending_ = false;
        self->resetAgentProtocolState();
        self->setKestroAgentState(KestroAgentState::error("kestroagent did not answer on its connection."));
    }(weak_from_this(), agentHeaderWait_.get_token()));
}

Task<std::exception_ptr> BrowserSession::installThenConnectAgent() {
    auto self = shared_from_this();
    try {
        co_await installAgent();
        co_await ensureAgentConnection();
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

void BrowserSession::installAndConnectAgent() {
    const auto current = kestroAgentState_.stateCase();
    if (current != KestroAgentState::Case::notInstalled && current != KestroAgentState::Case::error) {
        return;
    }
    if (agentRebuildUnderway_) {
        // An auto-update keeps the state it found (an error too) while it rebuilds:
        // a second install would build the same binary on the server at once.
        log("kestroagent rebuild already in progress, not installing again");
        return;
    }
    setKestroAgentState(KestroAgentState::installing());
    spawn([](std::weak_ptr<BrowserSession> weak) -> Task<void> {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        std::exception_ptr failure = co_await self->installThenConnectAgent();
        if (failure) {
            const std::string description = localizedDescription(failure);
            self->log("kestroagent installation failed: " + description);
            if (!self->agentRebuildUnderway_) {
                self->setKestroAgentState(KestroAgentState::error(description));
            }
            co_return;
        }
        if (!self->agentRebuildUnderway_) {
            self->announceAgentConnectedOnceOpen();
        }
    }(weak_from_this()));
}

void BrowserSession::startAgentAutoUpdate() {
    if (kestroAgentAutoUpdateRunning_) {
        log("auto-update already in progress, skipping");
        return;
    }
    kestroAgentAutoUpdateRunning_ = true;
    // The rebuild decides the agent's state from now on: the channel it replaces
    // no longer owes a header, and must neither be announced connected nor time out.
    agentRebuildUnderway_ = true;
    kestroAgentConnectedAnnouncementPending_ = false;
    agentHeaderWait_.request_stop();
    spawn([](std::weak_ptr<BrowserSession> weak) -> Task<void> {
        if (auto self = weak.lock()) {
            self->log("starting kestroagent auto-update");
            self->resetAgentProtocolState();
            std::exception_ptr failure = co_await self->installThenConnectAgent();
            self->agentRebuildUnderway_ = false;
            if (failure) {
                self->log("kestroagent auto-update failed: " + describeError(failure));
                self->setKestroAgentState(KestroAgentState::error(localizedDescription(failure)));
            } else {
                self->announceAgentConnectedOnceOpen();
                self->log("kestroagent auto-update completed successfully");
            }
        }
        // Cleared as a work item of its own, once this task has ended.
        spawn([](std::weak_ptr<BrowserSession> weak) -> Task<void> {
            if (auto self = weak.lock()) {
                self->kestroAgentAutoUpdateRunning_ = false;
            }
            co_return;
        }(weak));
    }(weak_from_this()));
}

void BrowserSession::showAgentProtocolTooNewAlert(uint32_t version) {
    if (auto chosen = alertWindow()) {
        chosen->showAgentUpdateRequiredAlert(version, 2);
    }
}

void BrowserSession::resetAgentProtocolState() {
    agentLink_.close();
    updateAllBackendLogViews();
}

} // namespace wendar
