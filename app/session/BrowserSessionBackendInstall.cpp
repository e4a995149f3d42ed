// Installing a backend: its package (downloaded, or read from the descriptor
// that the processes service opened in the local backends folder) and the
// install message to the agent.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"
#include "app/session/KestroAgentDeploymentError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/IpcError.h"
#include "platform/net/HTTPClient.h"
#include "platform/values/FileReading.h"
#include "shared/KestroProcessesClient.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace wendar {

namespace {

ipc::IpcError installError(const std::string& description) { return ipc::IpcError("BrowserSession", -1, description); }

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

ipc::IpcError packageTooLarge() {
    return installError("The package is larger than " + std::to_string(BrowserSession::maximumPackageBytes) +
                        " bytes");
}

// Reads the whole package from its descriptor into one buffer of its size.
// Blocks: runs on a queue of its own.
std::vector<uint8_t> readPackage(int descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        throw installError(std::string("Failed to read package: ") + std::strerror(errno));
    }
    if (uint64_t(info.st_size) > BrowserSession::maximumPackageBytes) {
        throw packageTooLarge();
    }
    std::vector<uint8_t> package;
    package.reserve(size_t(info.st_size));
    // A file that grows while it is read stays bound by the limit.
    if (const int error = readToEnd(descriptor, package, BrowserSession::maximumPackageBytes)) {
        if (error == EFBIG) {
            throw packageTooLarge();
        }
        throw installError(std::string("Failed to read package: ") + std::strerror(error));
    }
    return package;
}

DispatchQueue& packageReadQueue() {
    static DispatchQueue queue("BrowserSession package reads");
    return queue;
}

// Queues one piece of the install on the link and resumes once the link has at
// most one piece left to write (or has closed), so that pieces never pile up there.
Task<void> sendInstallPiece(std::shared_ptr<SocketToKestroSSH> link, std::vector<uint8_t> piece) {
    co_await withContinuation<void>([link, &piece](Continuation<void> done) {
        link->q().async([link, piece = std::move(piece), done]() mutable {
            try {
                link->sendAgentDataStreamPart(std::move(piece));
            } catch (...) {
                done.resumeThrowing(std::current_exception());
                return;
            }
            link->flush([done]() mutable { done.resume(); }, BrowserSession::packagePieceBytes);
        });
    });
}

} // namespace

Task<std::vector<uint8_t>> BrowserSession::loadBackendPackage(BackendDefinition definition) {
    if (!definition.packageURL.isFileURL()) {
        // Only a 2xx answer is a package: an error page is never installed.
        co_return co_await HTTPClient::fetch(definition.packageURL, maximumPackageBytes);
    }
    std::optional<std::string> relativePath = BackendCatalogue::backendsRelativePackagePath(definition.packageURL);
    if (!relativePath) {
        throw installError("Package path not in backends directory");
    }
    // The service hands over the opened file, not its bytes: a message bus
    // refuses arrays far smaller than a package may be.
    ipc::FileHandle package = co_await services_.processes.readBackendPackage(*relativePath);
    co_return co_await onQueue(packageReadQueue(), [package] { return readPackage(package.fileDescriptor()); });
}

Task<void> BrowserSession::takeBackendInstallTurn() {
    if (!backendInstallSending_) {
        backendInstallSending_ = true;
        co_return;
    }
    co_await withContinuation<void>(
        [this](Continuation<void> turn) { backendInstallsWaiting_.push_back(std::move(turn)); });
}

// The turn passes straight to the next install, if one waits.
void BrowserSession::giveBackBackendInstallTurn() {
    if (backendInstallsWaiting_.empty()) {
        backendInstallSending_ = false;
        return;
    }
    Continuation<void> next = std::move(backendInstallsWaiting_.front());
    backendInstallsWaiting_.pop_front();
    next.resume();
}

void BrowserSession::requireConnectedAgent() const {
    if (agentRebuildUnderway_) {
        throw KestroAgentDeploymentError::installationPending();
    }
    switch (kestroAgentState_.stateCase()) {
    case KestroAgentState::Case::connected:
        return;
    case KestroAgentState::Case::installing:
        throw KestroAgentDeploymentError::installationPending();
    case KestroAgentState::Case::tooNew:
        throw KestroAgentDeploymentError::agentTooNew();
    default:
        throw KestroAgentDeploymentError::notInstalled();
    }
}

Task<void> BrowserSession::sendBackendInstall(BackendDefinition definition, std::vector<uint8_t> package) {
    requireConnectedAgent();
    if (package.size() > maximumPackageBytes) {
        throw packageTooLarge();
    }
    const double seconds = timeIntervalSince1970(definition.addedAt);
    const int64_t addedAtMillis = std::isfinite(seconds) && seconds > 0 ? int64_t(std::floor(seconds * 1000)) : 0;
    std::vector<std::vector<uint8_t>> lines;
    lines.push_back(bytesOf("INSTALL " + definition.identifier + " " + std::to_string(package.size()) + " " +
                            std::to_string(definition.buildCommands.size()) + " " + std::to_string(addedAtMillis) +
                            "\n"));
    for (const std::string& command : definition.buildCommands) {
        lines.push_back(bytesOf("BUILD " + command + "\n"));
    }
    lines.push_back(bytesOf("RUN " + definition.runCommand + "\n"));

    auto self = shared_from_this();
    co_await takeBackendInstallTurn();
    auto link = kestroSSHSocket_;
    const std::stop_token agentChannel = agentLink_.channelStopToken();
    std::exception_ptr failure;
    try {
        // Another install went first: the agent may have gone meanwhile.
        requireConnectedAgent();
        // The question whether the agent still answers goes last: its answer shows
        // that the agent has read the whole install. Until it is asked, commands
        // that go out ask no question of their own (it would wait behind the stream).
        agentStreamQuestionPending_ = agentAnswerTimeout.has_value();
        // The lines and the package go as the link's agent-data stream: other
        // agent lines wait behind it, other requests pass meanwhile.
        co_await onQueue(link->q(), [link, lines = std::move(lines)]() mutable {
            link->openAgentDataStream();
            for (auto& line : lines) {
                link->sendAgentDataStreamPart(std::move(line));
            }
        });
        for (size_t offset = 0; offset < package.size(); offset += packagePieceBytes) {
            // Bytes meant for the agent connection that ended must never reach a new one as lines.
            if (kestroAgentState_.stateCase() != KestroAgentState::Case::connected ||
                agentChannel.stop_requested()) {
                throw installError("The connection to kestroagent ended while the package was being sent");
            }
            const size_t end = std::min(package.size(), offset + packagePieceBytes);
            co_await sendInstallPiece(link, std::vector<uint8_t>(package.begin() + long(offset),
                                                                 package.begin() + long(end)));
        }
        if (agentStreamQuestionPending_ && !agentChannel.stop_requested()) {
            askAgentVersion(true);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    agentStreamQuestionPending_ = false;
    co_await onQueue(link->q(), [link] { link->closeAgentDataStream(); });
    askOwedAgentQuestion();
    giveBackBackendInstallTurn();
    if (failure) {
        std::rethrow_exception(failure);
    }
    log("sent kestroagent command INSTALL " + definition.identifier);
}

void BrowserSession::handleBackendInstallFailure(const std::string& identifier, std::exception_ptr error) {
    log("Backend install failed for " + identifier + ": " + describeError(error));
    auto status = backendStatusByIdentifier_.find(identifier);
    if (status != backendStatusByIdentifier_.end() &&
        status->second.state ==
            AppBackendStatus::State::error(KestroAgentDeploymentError::agentStopped().errorDescription())) {
        // Failed and reported already, when the agent was found stopped.
        return;
    }
    const std::string description = localizedDescription(error);
    updateBackendStatus(identifier, AppBackendStatus::State::error(description), std::nullopt);
    showBackendInstallFailedAlert(identifier, description);
}

} // namespace wendar
