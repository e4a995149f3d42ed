/*
 * Dispatches each IPC call to the shared controller: ping and the two registry calls reply at
 * once, while start and shutdown hand their reply to a callback that the controller runs later.
 */
#include "services/networkproxy/KestroNetworkProxy.h"

#include "services/networkproxy/KestroNetworkProxyController.h"
#include "shared/KestroNetworkProxyProtocol.h"

namespace wendar {

void KestroNetworkProxy::handleCall(const ipc::MethodDeclaration& method, ipc::Values arguments, ipc::Reply reply) {
    using namespace KestroNetworkProxyProtocol;
    if (method == ping) {
        reply.send();
    } else if (method == start) {
        // Answered from the controller's loop once the listener is ready.
        controller_->start([reply](std::uint16_t port, std::optional<ipc::IpcError> error) {
            if (error) {
                reply.fail(*error);
            } else {
                reply.send({port});
            }
        });
    } else if (method == registerOrigin) {
        // Arguments by position: id, token, scheme, host, port; integers are cast down to 32 and
        // 16 bits.
        controller_->registerOrigin(std::uint32_t(arguments.at(0).asInt64()), arguments.at(1).asString(),
                                    arguments.at(2).asString(), arguments.at(3).asString(),
                                    std::uint16_t(arguments.at(4).asInt64()));
        reply.send();
    } else if (method == unregisterOrigin) {
        controller_->unregisterOrigin(std::uint32_t(arguments.at(0).asInt64()));
        reply.send();
    } else if (method == shutdown) {
        controller_->shutdown([reply] { reply.send(); });
    }
}

} // namespace wendar
