// The session's calls on the processes service and the SSH launcher service.

#include "app/session/BrowserSession.h"

#include "platform/ipc/IpcError.h"

namespace wendar {

Task<std::optional<std::string>> BrowserSession::resolveSSHAgentSocketPath() {
    try {
        // Any error from the service gives none, so the SSH client is started without an agent
        // socket.
        co_return co_await services_.processes.getSSHAgentSocketPath();
    } catch (...) {
        // No answer from the service: start the SSH client without an agent socket.
        co_return std::nullopt;
    }
}

Task<BrowserSession::LaunchResult> BrowserSession::launchKestroSSHViaXPC(std::optional<std::string> sshAgentSocketPath) {
    KestroSSHLauncherClient::LaunchedKestroSSH launched =
        co_await services_.launcher.launchKestroSSH(std::move(sshAgentSocketPath));
    // Errors from the launcher call pass through unchanged. A reply without a valid socket becomes
    // a POSIX failure with code -1.
    if (!launched.socket.isValid()) {
        throw BrowserSessionError::posixFailure(-1, "XPC returned nil");
    }
    co_return LaunchResult{std::move(launched.socket), launched.processId};
}

Task<bool> BrowserSession::checkSSHFileExistsViaXPC(std::string filename) {
    try {
        // Any failure to reach the service or get an answer counts as the file not existing.
        co_return co_await services_.processes.checkSSHFileExists(std::move(filename));
    } catch (...) {
        co_return false;
    }
}

Task<BrowserSession::KeyPair> BrowserSession::loadSSHKeyPairViaXPC(std::string filename) {
    KestroProcessesClient::SSHKeyPair reply;
    try {
        reply = co_await services_.processes.readSSHIdentityFile(filename);
    } catch (const ipc::IpcError& error) {
        // Errors from the processes service itself are reported as a key read failure naming the
        // file; other IPC errors are rethrown as they are.
        if (error.domain() == "KestroProcesses") {
            throw BrowserSessionError::privateKeyReadFailed(filename, error.description());
        }
        throw; // the connection's own error, unchanged
    }
    // An empty private key is treated as a read failure even though the call itself succeeded.
    if (reply.privateKey.empty()) {
        throw BrowserSessionError::privateKeyReadFailed(filename, "No data returned");
    }
    co_return KeyPair{std::move(reply.publicKey), std::move(reply.privateKey)};
}

} // namespace wendar
