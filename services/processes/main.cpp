// KestroProcesses: the processes service, started by the session bus.

#include "services/processes/KestroProcesses.h"
#include "shared/CombinedKestroProcessesProtocol.h"

int main() {
    wendar::ipc::ServiceHost host(wendar::CombinedKestroProcessesProtocol::service,
                                  [](const wendar::ipc::Peer&) { return std::make_shared<wendar::KestroProcesses>(); },
                                  wendar::ipc::ServiceHost::defaultIdleTime);
    return host.run();
}
