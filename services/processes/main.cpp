// KestroProcesses: the processes service, started by the session bus.

#include "services/processes/KestroProcesses.h"
#include "shared/CombinedKestroProcessesProtocol.h"
#include "shared/WebappRepositoryReader.h"

#include <sqlite3.h>

int main() {
    // Every caller's database reads share this process's memory: none may
    // take it all.
    sqlite3_hard_heap_limit64(wendar::WebappRepositoryReader::serviceHeapLimit);
    wendar::ipc::ServiceHost host(
        wendar::CombinedKestroProcessesProtocol::service,
        [](const wendar::ipc::Peer& peer) {
            return std::make_shared<wendar::KestroProcesses>(peer.processId);
        },
        wendar::ipc::ServiceHost::defaultIdleTime);
    return host.run();
}
