#pragma once

#include "platform/dispatch/Task.h"
#include "platform/ipc/RemoteService.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

// The application's calls on the SSH launcher service
// "dev.zorvane.KestroSSHLauncher" (interface KestroSSHLauncherProtocol).
// Same guarantees as KestroProcessesClient: one resumption per call, on the
// main queue, errors as ipc::IpcError (the launcher's own in the domain
// "KestroSSHLauncher"), no time limit.
class KestroSSHLauncherClient {
public:
    KestroSSHLauncherClient();

    void sendPing() const;
    Task<void> ping() const;

    struct LaunchedKestroSSH {
        // The application's end of the socket pair to KestroSSH.
        ipc::FileHandle socket;
        std::int32_t processId = 0;
    };
    // Starts KestroSSH with SSH_AUTH_SOCK set to the path when one is given.
    Task<LaunchedKestroSSH> launchKestroSSH(std::optional<std::string> sshAgentSocketPath) const;

private:
    ipc::RemoteService service_;
};

} // namespace wendar
