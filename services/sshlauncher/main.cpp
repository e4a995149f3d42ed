// KestroSSHLauncher: the SSH launcher service, started by the session bus.

#include "services/sshlauncher/KestroSSHLauncher.h"
#include "shared/KestroSSHLauncherProtocol.h"

int main() {
    wendar::ipc::ServiceHost host(wendar::KestroSSHLauncherProtocol::service,
                                  [](const wendar::ipc::Peer&) { return std::make_shared<wendar::KestroSSHLauncher>(); },
                                  wendar::ipc::ServiceHost::defaultIdleTime);
    return host.run();
}
