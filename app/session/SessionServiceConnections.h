#pragma once

#include "shared/KestroProcessesClient.h"
#include "shared/KestroSSHLauncherClient.h"

namespace wendar {

// The service connections of the sessions, each made on first use and kept for
// the life of the process: the sessions' shared ones, and the SSH configuration
// reader's own.
KestroProcessesClient& sessionProcessesConnection();
KestroSSHLauncherClient& sessionLauncherConnection();
KestroProcessesClient& sshConfigConnection();

} // namespace wendar
