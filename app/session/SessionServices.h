#pragma once

#include "shared/KestroProcessesClient.h"
#include "shared/KestroSSHLauncherClient.h"

namespace wendar {

// The services a session calls: the processes service (SSH configuration, agent
// socket, key files, backend packages) and the launcher that starts its SSH
// client process. The application makes one and hands it to every session it
// creates; a test makes its own for the bus it started. A plain value: the
// clients keep no connection state of their own.
struct SessionServices {
    KestroProcessesClient processes;
    KestroSSHLauncherClient launcher;

    // Sends one ping to each service without waiting (application launch).
    void ping() const;
};

} // namespace wendar
