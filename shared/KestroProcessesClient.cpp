/*
 * Each method packs its arguments into ipc::Values in the declared order, then awaits
 * service_.call with the matching declaration. It converts the reply's fields by position into the
 * declared result types. sendPing alone uses send, which awaits no reply. The client keeps only
 * service_, bound to the service's name and interface.
 */
#include "shared/KestroProcessesClient.h"

#include "shared/KestroProcessesProtocol.h"

namespace wendar {

namespace P = KestroProcessesProtocol;

KestroProcessesClient::KestroProcessesClient() : service_(P::serviceName, P::interface) {}

void KestroProcessesClient::sendPing() const { service_.send(P::ping, {}); }

Task<void> KestroProcessesClient::ping() const { co_await service_.call(P::ping, {}); }

Task<ipc::Dictionary> KestroProcessesClient::getSSHConfig(std::string host) const {
    ipc::Values arguments{std::move(host)};
    ipc::Values reply = co_await service_.call(P::getSSHConfig, std::move(arguments));
    // Field 0 is the configuration dictionary, passed on as it arrived, without checking its
    // entries.
    co_return reply.at(0).asDictionary();
}

Task<std::optional<std::string>> KestroProcessesClient::getSSHAgentSocketPath() const {
    ipc::Values reply = co_await service_.call(P::getSSHAgentSocketPath, {});
    // An absent socket path stays nullopt rather than becoming an empty string.
    co_return reply.at(0).asOptionalString();
}

Task<bool> KestroProcessesClient::checkSSHFileExists(std::string filename) const {
    ipc::Values arguments{std::move(filename)};
    ipc::Values reply = co_await service_.call(P::checkSSHFileExists, std::move(arguments));
    co_return reply.at(0).asBool();
}

Task<KestroProcessesClient::SSHKeyPair> KestroProcessesClient::readSSHIdentityFile(std::string filename) const {
    ipc::Values arguments{std::move(filename)};
    ipc::Values reply = co_await service_.call(P::readSSHIdentityFile, std::move(arguments));
    // Field 0, the public key, may be absent; field 1, the private key, is always read.
    co_return SSHKeyPair{reply.at(0).asOptionalBytes(), reply.at(1).asBytes()};
}

Task<ipc::FileHandle> KestroProcessesClient::createRepositoryUpdateSocket() const {
    ipc::Values reply = co_await service_.call(P::createRepositoryUpdateSocket, {});
    // The received descriptor is handed on as the caller's FileHandle.
    co_return reply.at(0).asFileHandle();
}

Task<ipc::FileHandle> KestroProcessesClient::createExternalContentSocket() const {
    ipc::Values reply = co_await service_.call(P::createExternalContentSocket, {});
    co_return reply.at(0).asFileHandle();
}

Task<bool> KestroProcessesClient::checkBackendsPathExists(std::string relativePath) const {
    ipc::Values arguments{std::move(relativePath)};
    ipc::Values reply = co_await service_.call(P::checkBackendsPathExists, std::move(arguments));
    co_return reply.at(0).asBool();
}

Task<ipc::FileHandle> KestroProcessesClient::readBackendPackage(std::string relativePath) const {
    ipc::Values arguments{std::move(relativePath)};
    ipc::Values reply = co_await service_.call(P::readBackendPackage, std::move(arguments));
    co_return reply.at(0).asFileHandle();
}

Task<std::vector<ipc::Dictionary>> KestroProcessesClient::getWebappDefinitions(std::string databasePath) const {
    ipc::Values arguments{std::move(databasePath)};
    ipc::Values reply = co_await service_.call(P::getWebappDefinitions, std::move(arguments));
    std::vector<ipc::Dictionary> definitions;
    // Each array element becomes one dictionary, in the order the service sent them.
    for (const auto& definition : reply.at(0).asArray()) {
        definitions.push_back(definition.asDictionary());
    }
    co_return definitions;
}

Task<std::string> KestroProcessesClient::installKestroframeDevKit() const {
    ipc::Values reply = co_await service_.call(P::installKestroframeDevKit, {});
    co_return reply.at(0).asString();
}

} // namespace wendar
