#pragma once

// The interface of the SSH launcher service, for the service and its callers.

#include "platform/ipc/InterfaceDeclaration.h"

namespace wendar::KestroSSHLauncherProtocol {

inline const char* const serviceName = "dev.zorvane.KestroSSHLauncher";

inline const ipc::MethodDeclaration ping{"pingWith:", {}, {}};
// The caller's end of the socket pair and the process id of KestroSSH.
inline const ipc::MethodDeclaration launchKestroSSH{"launchKestroSSHWithSshAgentSocketPath:with:",
                                                    {{"sshAgentSocketPath", "ms"}},
                                                    {{"socket", "h"}, {"processId", "i"}}};

inline const ipc::InterfaceDeclaration interface{"KestroSSHLauncherProtocol", {&ping, &launchKestroSSH}};

inline const ipc::ServiceDeclaration service{serviceName, {&interface}};

} // namespace wendar::KestroSSHLauncherProtocol
