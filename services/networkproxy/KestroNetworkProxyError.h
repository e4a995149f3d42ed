#pragma once

#include "platform/ipc/IpcError.h"

#include <string>

namespace wendar {

inline constexpr char kestroNetworkProxyErrorDomain[] = "KestroNetworkProxy";

// The two ways a start of the proxy fails, as error objects of the service's
// domain.
struct KestroNetworkProxyError {
    static ipc::IpcError failedToStartListener(const std::string& description) {
        return ipc::IpcError(kestroNetworkProxyErrorDomain, 1, "Failed to start listener: " + description);
    }
    static ipc::IpcError listenerFailed(const std::string& description) {
        return ipc::IpcError(kestroNetworkProxyErrorDomain, 2, "Listener failed: " + description);
    }
};

} // namespace wendar
