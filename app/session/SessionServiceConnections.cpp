/*
 * Each accessor creates its client once, through a function-local static, and never deletes it;
 * the two processes clients are separate objects.
 */
#include "app/session/SessionServiceConnections.h"

namespace wendar {

KestroProcessesClient& sessionProcessesConnection() {
    static KestroProcessesClient* connection = new KestroProcessesClient();
    return *connection;
}

KestroSSHLauncherClient& sessionLauncherConnection() {
    static KestroSSHLauncherClient* connection = new KestroSSHLauncherClient();
    return *connection;
}

KestroProcessesClient& sshConfigConnection() {
    static KestroProcessesClient* connection = new KestroProcessesClient();
    return *connection;
}

} // namespace wendar
