// KestroNetworkProxy: the network proxy service, started by the session bus.

#include "services/networkproxy/KestroNetworkProxy.h"
#include "services/networkproxy/KestroNetworkProxyController.h"
#include "shared/KestroNetworkProxyProtocol.h"

#include <sys/resource.h>

#include <cstdlib>

int main() {
    // Every proxied connection holds two sockets, and up to two pipes while
    // bytes flow: the soft limit of 1024 descriptors would cap the proxy at a
    // few hundred connections.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Tests of the idle exit give the service a short idle time.
    std::chrono::milliseconds idleTime = wendar::ipc::ServiceHost::defaultIdleTime;
    if (const char* milliseconds = std::getenv("KESTRONETWORKPROXY_IDLE_MS");
        milliseconds && std::atoi(milliseconds) > 0) {
        idleTime = std::chrono::milliseconds(std::atoi(milliseconds));
    }
    auto controller = std::make_shared<wendar::KestroNetworkProxyController>();
    wendar::ipc::ServiceHost host(
        wendar::KestroNetworkProxyProtocol::service,
        [controller](const wendar::ipc::Peer&) {
            return std::make_shared<wendar::KestroNetworkProxy>(controller);
        },
        idleTime);
    // Its registrations belong to callers that have all gone by then, and a
    // connection still open keeps it.
    host.setWorkIdleTime([controller] { return controller->idleTime(); });
    return host.run();
}
