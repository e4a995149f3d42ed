#pragma once

#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/ServiceHost.h"
#include "services/processes/KestroframeProcesses.h"
#include "shared/ExecutableFolder.h"

#include <memory>

namespace wendar {

// The exported object of the processes service, one per caller, serving both
// interfaces (CombinedKestroProcessesProtocol).
//
// Calls arrive on the service's main thread. Ping answers there at once;
// GetSSHConfig starts the SSH tool there and answers when it has exited;
// the socket methods run there too (they are short), and so do the content
// framework's launch and ensure calls, which answer at once or from the main
// loop when the process has exited (KestroframeProcesses).
// The methods that read files or unpack run on queues of this caller's own,
// one per kind of work, so that they never hold up the main thread or other
// callers, and a long one (a dev kit install, a big package or database read)
// never holds up the quick ones (the login's identity-file calls): the
// application's sessions share one connection, so one caller.
class KestroProcesses : public ipc::ExportedObject {
public:
    // callerProcess: the caller's process as the bus tells it, 0 if unknown.
    explicit KestroProcesses(pid_t callerProcess = 0);
    ~KestroProcesses() override;
    void handleCall(const ipc::MethodDeclaration& method, ipc::Values arguments, ipc::Reply reply) override;

private:
    enum class Work { sshFiles, backendFiles, webappDatabase, devKit, count };
    DispatchQueue& queue(Work work);

    // The content framework's half: this caller's content processes.
    const std::shared_ptr<KestroframeProcesses> kestroframeProcesses_;

    std::unique_ptr<DispatchQueue> queues_[std::size_t(Work::count)];
};

} // namespace wendar
