// KestroNetworkProxy: the network proxy service, started by the session bus.

#include "services/networkproxy/KestroNetworkProxy.h"
#include "services/networkproxy/KestroNetworkProxyController.h"
#include "shared/KestroNetworkProxyProtocol.h"

#include <sys/resource.h>

int main() {
    // Every proxied connection holds two sockets, and up to two pipes while
    // bytes flow: the soft limit of 1024 descriptors would cap the proxy at a
    // few hundred connections.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    auto controller = std::make_shared<wendar::KestroNetworkProxyController>();
    wendar::ipc::ServiceHost host(wendar::KestroNetworkProxyProtocol::service, [controller](const wendar::ipc::Peer&) {
        return std::make_shared<wendar::KestroNetworkProxy>(controller);
    });
    return host.run();
}
