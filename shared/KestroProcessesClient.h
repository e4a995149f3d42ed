#pragma once

#include "platform/dispatch/Task.h"
#include "platform/ipc/RemoteService.h"

#include <optional>
#include <string>
#include <vector>

namespace wendar {

// The application's calls on the processes service "dev.zorvane.KestroProcesses"
// (interface KestroProcessesProtocol). Each call starts the service when it is
// not running and resumes its caller exactly once, on the main queue: with the
// service's answer, or by throwing ipc::IpcError, which is either the service's
// own error object (domain "KestroProcesses", its code and description) or the
// bus's error when the service is missing, fails to start, ends before it
// answers, or the bus is gone. No call has a time limit.
//
// Any thread may call; a client holds no connection state of its own (the
// process shares one bus connection), so a default-constructed client
// anywhere is as good as a shared one.
class KestroProcessesClient {
public:
    KestroProcessesClient();

    // Starts the service early; nothing is awaited or reported.
    void sendPing() const;
    Task<void> ping() const;

    // The destination's resolved SSH configuration: "hostname", "port",
    // "user", "identityFiles", "existingIdentityFile" (null when none exists),
    // "knownHostsFile" (null when none is named).
    Task<ipc::Dictionary> getSSHConfig(std::string host) const;
    // The service reports no error of its own here: nullopt when no agent
    // socket is known.
    Task<std::optional<std::string>> getSSHAgentSocketPath() const;

    Task<bool> checkSSHFileExists(std::string filename) const;
    struct SSHKeyPair {
        std::optional<ipc::Bytes> publicKey;
        ipc::Bytes privateKey;
    };
    Task<SSHKeyPair> readSSHIdentityFile(std::string filename) const;

    // A listening socket that the caller now owns.
    Task<ipc::FileHandle> createRepositoryUpdateSocket() const;
    Task<ipc::FileHandle> createExternalContentSocket() const;

    Task<bool> checkBackendsPathExists(std::string relativePath) const;
    // The package file, opened for reading; the caller owns the descriptor.
    Task<ipc::FileHandle> readBackendPackage(std::string relativePath) const;
    Task<std::vector<ipc::Dictionary>> getWebappDefinitions(std::string databasePath) const;
    Task<std::string> installKestroframeDevKit() const;

private:
    ipc::RemoteService service_;
};

} // namespace wendar
