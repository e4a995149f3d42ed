#pragma once

#include "platform/ipc/ServiceHost.h"

#include <memory>

namespace wendar {

class KestroNetworkProxyController;

// The exported object of the network proxy service, one per caller. It keeps
// nothing of its own: every caller shares the process's one controller, so
// all of them see one listener, one port and one registry of origins. Runs
// on the service's main thread; no method blocks.
class KestroNetworkProxy : public ipc::ExportedObject {
public:
    explicit KestroNetworkProxy(std::shared_ptr<KestroNetworkProxyController> controller)
        : controller_(std::move(controller)) {}

    void handleCall(const ipc::MethodDeclaration& method, ipc::Values arguments, ipc::Reply reply) override;

private:
    const std::shared_ptr<KestroNetworkProxyController> controller_;
};

} // namespace wendar
