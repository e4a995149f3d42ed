#pragma once

#include "platform/dispatch/SafeDispatchSource.h"
#include "platform/ipc/FileHandle.h"
#include "platform/ipc/Reply.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace wendar {

// The half of the processes service that serves the content framework: it
// starts content processes (KestroContent, beside the service's executable),
// remembers each by an instance id until it exits or its exit is ensured, and
// fetches bundle archives. One per caller, so an instance id means something
// only to the caller that launched it.
//
// Launch and ensure are called on the service's main thread; exit handlers run
// there too, and an ensure waits for (or kills) its process there, through
// the process's pidfd, without a thread. Downloads run on a bounded pool of
// threads shared by every caller (BundleDownload) and answer from there.
//
// Each content process is held by a pidfd from its spawn until it is reaped,
// so a signal or a wait never reaches a recycled process id. Processes still
// running when this object goes keep running; the main loop reaps each when
// it exits, so the service leaves no zombies.
class KestroframeProcesses : public std::enable_shared_from_this<KestroframeProcesses> {
public:
    // helperFolder: where KestroContent lies, beside the service's executable.
    // callerProcess: the process of the caller, as the bus tells it (0 when it
    // cannot), whose connections together share one caller's download places.
    explicit KestroframeProcesses(std::string helperFolder, pid_t callerProcess = 0);
    ~KestroframeProcesses();
    KestroframeProcesses(const KestroframeProcesses&) = delete;
    KestroframeProcesses& operator=(const KestroframeProcesses&) = delete;

    struct LaunchedContent {
        ipc::FileHandle infrastructureSocket;
        ipc::FileHandle pluginSocket;
        pid_t processId;
        std::string instanceId;
    };
    // Throws ipc::IpcError of the domain "KestroframeProcesses".
    LaunchedContent launchKestroContent(std::uint16_t networkProxyPort);
    // Answers reply (without values) at once for an unknown id, otherwise
    // once the process has exited or, after timeout seconds, been killed.
    void ensureKestroContentExits(const std::string& instanceId, double timeout, ipc::Reply reply);
    // Answers reply with the bundle path or an error, from another thread.
    // When this object goes (its caller has left), its waiting downloads are
    // dropped and its running ones stopped.
    void downloadAndExtractBundle(const std::string& downloadURL, const std::string& destinationDirectory,
                                  const std::string& archiveFilename, ipc::Reply reply);

    // The ids of the instances that are running as far as this object knows.
    std::size_t instanceCount() const;

    // Whose downloads these are: the caller's process, or this object when
    // the process is not known.
    using CallerKey = std::pair<pid_t, const void*>;

private:
    // The path of KestroContent; throws executableMissing.
    std::string locateKestroContentExecutable() const;

    struct Instance {
        pid_t processId = 0;
        ipc::FileHandle processDescriptor; // the pidfd
        std::unique_ptr<SafeDispatchSource> monitor;
    };

    void startExitMonitor(const std::string& instanceId);
    void handleContentProcessExit(const std::string& instanceId);

    const std::string helperFolder_;
    const CallerKey caller_;
    mutable std::mutex instanceLock_;
    std::map<std::string, Instance> kestroContentInstances_;
};

} // namespace wendar
