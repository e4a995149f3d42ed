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
// the socket methods run there too (they are short and change the umask), and
// so do the content framework's launch and ensure calls, which answer at once
// or from a thread of their own (KestroframeProcesses).
// The methods that read files or wait for a tool run one at a time, in
// arrival order, on this caller's own queue, so they never hold up other
// callers or the main thread.
class KestroProcesses : public ipc::ExportedObject {
public:
    void handleCall(const ipc::MethodDeclaration& method, ipc::Values arguments, ipc::Reply reply) override;

private:
    DispatchQueue& queue();

    // The content framework's half: this caller's content processes.
    const std::shared_ptr<KestroframeProcesses> kestroframeProcesses_ = 
        std::make_shared<KestroframeProcesses>(executableFolder());

    // Last member: its destructor finishes queued work while the rest lives.
    std::unique_ptr<DispatchQueue> queue_;
};

} // namespace wendar
