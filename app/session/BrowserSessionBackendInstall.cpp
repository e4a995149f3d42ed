// Installing a backend: its package (downloaded, or read by the processes
// service from the local backends folder) and the install message to the agent.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"
#include "app/session/KestroAgentDeploymentError.h"
#include "platform/ipc/IpcError.h"
#include "platform/net/HTTPClient.h"
#include "shared/KestroProcessesClient.h"

#include <cmath>

namespace wendar {

namespace {

ipc::IpcError installError(const std::string& description) { return ipc::IpcError("BrowserSession", -1, description); }

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

} // namespace

Task<std::vector<uint8_t>> BrowserSession::loadBackendPackage(BackendDefinition definition) {
    if (!definition.packageURL.isFileURL()) {
        // Only a 2xx answer is a package: an error page is never installed.
        co_return co_await HTTPClient::fetch(definition.packageURL, maximumPackageBytes);
    }
    std::optional<std::string> relativePath = backendsRelativePackagePath(definition.packageURL);
    if (!relativePath) {
        throw installError("Package path not in backends directory");
    }
    ipc::Bytes package = co_await KestroProcessesClient().readBackendPackage(*relativePath);
    co_return package;
}

Task<void> BrowserSession::sendBackendInstall(BackendDefinition definition, std::vector<uint8_t> package) {
    switch (kestroAgentState_.stateCase()) {
    case KestroAgentState::Case::connected:
        break;
    case KestroAgentState::Case::installing:
        throw KestroAgentDeploymentError::installationPending();
    default:
        throw KestroAgentDeploymentError::notInstalled();
    }
    const double seconds = timeIntervalSince1970(definition.addedAt);
    const int64_t addedAtMillis = std::isfinite(seconds) && seconds > 0 ? int64_t(std::floor(seconds * 1000)) : 0;
    std::vector<std::vector<uint8_t>> parts;
    parts.push_back(bytesOf("INSTALL " + definition.identifier + " " + std::to_string(package.size()) + " " +
                            std::to_string(definition.buildCommands.size()) + " " + std::to_string(addedAtMillis) +
                            "\n"));
    for (const std::string& command : definition.buildCommands) {
        parts.push_back(bytesOf("BUILD " + command + "\n"));
    }
    parts.push_back(bytesOf("RUN " + definition.runCommand + "\n"));
    if (!package.empty()) {
        parts.push_back(std::move(package));
    }
    // All parts are written in one turn of the link's queue, which carries every
    // agent command: no other line can fall between them, whatever else is sent.
    auto link = kestroSSHSocket_;
    auto self = shared_from_this();
    co_await onQueue(link->q(), [link, parts = std::move(parts)] {
        for (const auto& part : parts) {
            link->send(KestroSSHClientMessage::KestroAgentData{part});
        }
    });
    log("sent kestroagent command INSTALL " + definition.identifier);
}

void BrowserSession::handleBackendInstallFailure(const std::string& identifier, std::exception_ptr error) {
    log("Backend install failed for " + identifier + ": " + describeError(error));
    const std::string description = localizedDescription(error);
    updateBackendStatus(identifier, AppBackendStatus::State::error(description), std::nullopt);
    showBackendInstallFailedAlert(identifier, description);
}

} // namespace wendar
