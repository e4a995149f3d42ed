/*
 * Serves each call by comparing the method with the declarations of both protocols. Quick calls
 * answer on the calling thread. File, database and unpacking work goes to one of four queues that
 * are made on first use. Content-process calls go to the KestroframeProcesses object. Each queued
 * block captures the reply and answers or fails it there, so an IpcError thrown by the work
 * becomes a reply failure.
 */
#include "services/processes/KestroProcesses.h"

#include "services/processes/BackendFiles.h"
#include "services/processes/DevKitInstall.h"
#include "services/processes/ListeningSockets.h"
#include "services/processes/SSHAgentSocketLocator.h"
#include "services/processes/SSHConfigTool.h"
#include "services/processes/SSHIdentityFiles.h"
#include "shared/KestroProcessesProtocol.h"
#include "shared/KestroframeProcessesProtocol.h"
#include "shared/WebappRepositoryReader.h"
#include "platform/values/HomeFolder.h"

namespace wendar {

namespace P = KestroProcessesProtocol;
namespace F = KestroframeProcessesProtocol;

// The domain of the errors of a web-app database read.
constexpr const char* webappDatabaseErrorDomain = "WebappDatabase";

// The labels are indexed by Work, so their order must follow the enum: Work::devKit is 3, which
// gives "KestroProcesses dev kit". A caller that never reads files creates no queue.
DispatchQueue& KestroProcesses::queue(Work work) {
    static const char* const labels[] = {"KestroProcesses SSH files", "KestroProcesses backend files",
                                         "KestroProcesses web-app database", "KestroProcesses dev kit"};
    auto& queue = queues_[std::size_t(work)];
    if (!queue) {
        queue = std::make_unique<DispatchQueue>(labels[std::size_t(work)]);
    }
    return *queue;
}

KestroProcesses::KestroProcesses(pid_t callerProcess)
    : kestroframeProcesses_(std::make_shared<KestroframeProcesses>(executableFolder(), callerProcess)) {}

KestroProcesses::~KestroProcesses() {
    // The caller has gone, maybe while a queue is busy with a long read. Each
    // queue finishes and ends on its own thread: nothing here, on the
    // service's main thread, waits for it.
    for (auto& queue : queues_) {
        if (DispatchQueue* released = queue.release()) {
            // The queue deletes itself from one of its own blocks, so the destructor returns
            // without waiting for it.
            released->async([released] { delete released; });
        }
    }
}

void KestroProcesses::handleCall(const ipc::MethodDeclaration& method, ipc::Values arguments, ipc::Reply reply) {
    if (method == P::ping) {
        reply.send();
    } else if (method == P::getSSHConfig) {
        // The tool keeps the reply and answers when it exits.
        SSHConfigTool::run(arguments.at(0).asString(), std::move(reply));
    } else if (method == P::getSSHAgentSocketPath) {
        queue(Work::sshFiles).async([reply] { reply.send({ipc::Value(SSHAgentSocketLocator::find())}); });
    } else if (method == P::checkSSHFileExists) {
        queue(Work::sshFiles).async([reply, name = arguments.at(0).asString()] {
            reply.send({SSHIdentityFiles::checkSSHFileExists(name, SSHIdentityFiles::sshDirectory())});
        });
    } else if (method == P::readSSHIdentityFile) {
        queue(Work::sshFiles).async([reply, name = arguments.at(0).asString()] {
            try {
                auto pair = SSHIdentityFiles::readSSHIdentityFile(name, SSHIdentityFiles::sshDirectory());
                // The public key is copied into a Value and the private key is moved out of the
                // pair.
                reply.send({ipc::Value(pair.publicKey), std::move(pair.privateKey)});
            } catch (const ipc::IpcError& failure) {
                reply.fail(failure);
            }
        });
    } else if (method == P::createRepositoryUpdateSocket) {
        reply.send({ListeningSockets::createListeningSocket(ListeningSockets::repositoryUpdateSocketName, false)});
    } else if (method == P::createExternalContentSocket) {
        reply.send({ListeningSockets::createListeningSocket(ListeningSockets::externalContentSocketName, true)});
    } else if (method == P::checkBackendsPathExists) {
        queue(Work::backendFiles).async([reply, path = arguments.at(0).asString()] {
            reply.send({BackendFiles::checkBackendsPathExists(path, BackendFiles::backendsDirectory())});
        });
    } else if (method == P::readBackendPackage) {
        queue(Work::backendFiles).async([reply, path = arguments.at(0).asString()] {
            try {
                reply.send({BackendFiles::readBackendPackage(path, BackendFiles::backendsDirectory())});
            } catch (const ipc::IpcError& failure) {
                reply.fail(failure);
            }
        });
    } else if (method == P::installKestroframeDevKit) {
        queue(Work::devKit).async([reply] {
            try {
                // The home comes from the password database, not from $HOME. An empty string
                // stands for a home that could not be found, which install takes as unknown.
                reply.send({ipc::Value(DevKitInstall::install(DevKitInstall::archivePath(),
                                                              passwordDatabaseHomeDirectory().value_or("")))});
            } catch (const ipc::IpcError& failure) {
                reply.fail(failure);
            }
        });
    } else if (method == P::getWebappDefinitions) {
        queue(Work::webappDatabase).async([reply, path = arguments.at(0).asString()] {
            try {
                ipc::Array definitions;
                for (const auto& definition : WebappRepositoryReader::readWebappDefinitions(path)) {
                    definitions.emplace_back(definition.dictionary());
                }
                reply.send({ipc::Value(std::move(definitions))});
            } catch (const WebappRepositoryReaderError& failure) {
                // Reader errors become errors of the WebappDatabase domain with code 1 and the
                // reader's message.
                reply.fail(ipc::IpcError(webappDatabaseErrorDomain, 1, failure.what()));
            }
        });
    } else if (method == F::launchKestroContent) {
        // The port arrives as an Int32 and is narrowed to 16 bits.
        auto launched = kestroframeProcesses_->launchKestroContent(std::uint16_t(arguments.at(0).asInt32()));
        // The answer's order is both parent-side sockets, the process id as an Int32, then the
        // instance id.
        reply.send({launched.infrastructureSocket, launched.pluginSocket, std::int32_t(launched.processId),
                    launched.instanceId});
    } else if (method == F::ensureKestroContentExits) {
        // The reply answers at once for an unknown id, and otherwise only once the process has
        // exited.
        kestroframeProcesses_->ensureKestroContentExits(arguments.at(0).asString(), arguments.at(1).asDouble(),
                                                        std::move(reply));
    } else if (method == F::downloadAndExtractBundle) {
        // The arguments are the URL, the destination folder and the archive file name. The reply
        // is answered from a download thread, or failed at once when too many downloads already
        // wait.
        kestroframeProcesses_->downloadAndExtractBundle(arguments.at(0).asString(), arguments.at(1).asString(),
                                                        arguments.at(2).asString(), std::move(reply));
    }
}

} // namespace wendar
