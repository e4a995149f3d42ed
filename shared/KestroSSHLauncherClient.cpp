/*
 * Calls the launcher service for a KestroSSH process, passing the optional agent socket path as
 * one value. The reply gives the caller's socket end in field 0 and the child's process id in
 * field 1. ping and sendPing only start the service.
 */
#include "shared/KestroSSHLauncherClient.h"

#include "shared/KestroSSHLauncherProtocol.h"

namespace wendar {

namespace P = KestroSSHLauncherProtocol;

KestroSSHLauncherClient::KestroSSHLauncherClient() : service_(P::serviceName, P::interface) {}

void KestroSSHLauncherClient::sendPing() const { service_.send(P::ping, {}); }

Task<void> KestroSSHLauncherClient::ping() const { co_await service_.call(P::ping, {}); }

Task<KestroSSHLauncherClient::LaunchedKestroSSH>
KestroSSHLauncherClient::launchKestroSSH(std::optional<std::string> sshAgentSocketPath) const {
    // An empty optional is sent as an absent value, not an empty string.
    ipc::Values arguments{ipc::Value(sshAgentSocketPath)};
    ipc::Values reply = co_await service_.call(P::launchKestroSSH, std::move(arguments));
    co_return LaunchedKestroSSH{reply.at(0).asFileHandle(), reply.at(1).asInt32()};
}

} // namespace wendar
