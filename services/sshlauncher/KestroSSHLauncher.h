#pragma once

#include "platform/ipc/ServiceHost.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

// The exported object of the SSH launcher service, one per caller; it keeps
// nothing between calls. Runs on the service's main thread: a launch is a few
// short system calls.
class KestroSSHLauncher : public ipc::ExportedObject {
public:
    void handleCall(const ipc::MethodDeclaration& method, ipc::Values arguments, ipc::Reply reply) override;

    struct Launched {
        ipc::FileHandle callerEnd;
        pid_t processId;
    };
    // Starts the KestroSSH next to this executable with one end of a new
    // socket pair; throws KestroSSHLauncherError. The child keeps only its
    // end (besides 0, 1, 2), and the service reaps it when it exits.
    static Launched launchKestroSSH(const std::optional<std::string>& sshAgentSocketPath);
};

} // namespace wendar
