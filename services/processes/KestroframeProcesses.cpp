#include "services/processes/KestroframeProcesses.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/UUID.h"
#include "services/processes/BundleDownload.h"
#include "services/processes/KestroframeProcessesError.h"
#include "shared/SpawnWithDescriptors.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace wendar {

namespace {

using Clock = std::chrono::steady_clock;

// Debian 12's C library declares the pidfd calls without C linkage: call the
// kernel directly.
int openProcessDescriptor(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
void killThroughProcessDescriptor(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

ipc::FileHandle makeSocketPair(ipc::FileHandle& childEnd, const char* context) {
    // Close-on-exec: the child gets its end under its own number only.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw KestroframeProcessesError::posixFailure(errno, context);
    }
    childEnd = ipc::FileHandle::adopt(ends[1]);
    return ipc::FileHandle::adopt(ends[0]);
}

// Reaps the process if it has exited; true when it has (or cannot be waited
// for any more).
bool reapIfExited(int pidfd) {
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED | WNOHANG) == 0) {
            return info.si_pid != 0;
        }
        if (errno != EINTR) {
            return true;
        }
    }
}

// Blocks until the process has exited and reaps it.
void reapWhenExited(int pidfd) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

// Waits until the process exits, at most timeout seconds, then kills it. The
// process is named by its pidfd throughout, never by its id.
void waitForContentProcessExit(int pidfd, double timeout) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(timeout, 0.0)));
    while (!reapIfExited(pidfd)) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            killThroughProcessDescriptor(pidfd);
            reapWhenExited(pidfd);
            return;
        }
        // A pidfd turns readable when its process exits.
        pollfd watch{pidfd, POLLIN, 0};
        ::poll(&watch, 1, int(std::min<long long>(remaining.count() + 1, 60'000)));
    }
}

} // namespace

KestroframeProcesses::KestroframeProcesses(std::string helperFolder) : helperFolder_(std::move(helperFolder)) {}

KestroframeProcesses::~KestroframeProcesses() {
    // Content processes outlive their caller; each is still reaped when it exits.
    std::lock_guard lock(instanceLock_);
    for (auto& [id, instance] : kestroContentInstances_) {
        if (instance.monitor) {
            instance.monitor->cancel();
        }
        std::thread([pidfd = instance.processDescriptor] { reapWhenExited(pidfd.fileDescriptor()); }).detach();
    }
}

std::string KestroframeProcesses::locateKestroContentExecutable() const {
    std::string path = helperFolder_ + "/KestroContent";
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        throw KestroframeProcessesError::executableMissing("KestroContent").toIpcError();
    }
    return path;
}

KestroframeProcesses::LaunchedContent KestroframeProcesses::launchKestroContent(std::uint16_t networkProxyPort) {
    try {
        const std::string executable = locateKestroContentExecutable();
        ipc::FileHandle infrastructureChildEnd;
        ipc::FileHandle pluginChildEnd;
        ipc::FileHandle infrastructureSocket = makeSocketPair(infrastructureChildEnd, "socketpair (infrastructure)");
        ipc::FileHandle pluginSocket = makeSocketPair(pluginChildEnd, "socketpair (plugin)");

        const int infra = infrastructureChildEnd.fileDescriptor();
        const int plugin = pluginChildEnd.fileDescriptor();
        pid_t pid = 0;
        try {
            // An empty environment: KestroContent gets nothing of the service's.
            pid = spawnWithDescriptors(executable, "KestroContent",
                                       {executable, "--infra-socket-fd", std::to_string(infra), "--plugin-socket-fd",
                                        std::to_string(plugin), "--network-proxy-port",
                                        std::to_string(networkProxyPort)},
                                       {}, {{infra, "infra"}, {plugin, "plugin"}});
        } catch (const SpawnFailure& failure) {
            // All four ends close with their handles.
            throw KestroframeProcessesError::posixFailure(failure.code, failure.context);
        }
        // Our unreaped child: its id cannot be reused before we wait for it,
        // so the pidfd surely names it.
        int pidfd = openProcessDescriptor(pid);
        if (pidfd < 0) {
            int number = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            throw KestroframeProcessesError::posixFailure(number, "pidfd_open KestroContent");
        }

        const std::string instanceId = UUID::random().uuidString();
        {
            std::lock_guard lock(instanceLock_);
            kestroContentInstances_[instanceId] = Instance{pid, ipc::FileHandle::adopt(pidfd), nullptr};
        }
        startExitMonitor(instanceId, pid);
        return LaunchedContent{infrastructureSocket, pluginSocket, pid, instanceId};
    } catch (const KestroframeProcessesError& failure) {
        throw failure.toIpcError();
    }
}

void KestroframeProcesses::startExitMonitor(const std::string& instanceId, pid_t processId) {
    auto source = DispatchSource::makeProcessExit(processId, DispatchQueue::main());
    std::weak_ptr<KestroframeProcesses> owner = weak_from_this();
    source->setEventHandler([owner, instanceId] {
        if (auto self = owner.lock()) {
            self->handleContentProcessExit(instanceId);
        }
    });
    // Stored before it is resumed, so an early exit finds its monitor.
    std::lock_guard lock(instanceLock_);
    auto found = kestroContentInstances_.find(instanceId);
    if (found == kestroContentInstances_.end()) {
        source->cancel();
        return;
    }
    found->second.monitor = std::make_unique<SafeDispatchSource>(source, false);
    found->second.monitor->resume();
}

void KestroframeProcesses::handleContentProcessExit(const std::string& instanceId) {
    Instance instance;
    {
        std::lock_guard lock(instanceLock_);
        auto found = kestroContentInstances_.find(instanceId);
        if (found == kestroContentInstances_.end()) {
            return;
        }
        instance = std::move(found->second);
        kestroContentInstances_.erase(found);
        if (instance.monitor) {
            instance.monitor->cancel();
        }
    }
    reapIfExited(instance.processDescriptor.fileDescriptor());
}

void KestroframeProcesses::ensureKestroContentExits(const std::string& instanceId, double timeout, ipc::Reply reply) {
    // Ids are ours; any spelling of one of them finds it.
    auto parsed = UUID::parse(instanceId);
    const std::string key = parsed ? parsed->uuidString() : instanceId;
    Instance instance;
    {
        std::lock_guard lock(instanceLock_);
        auto found = kestroContentInstances_.find(key);
        if (found == kestroContentInstances_.end()) {
            reply.send();
            return;
        }
        instance = std::move(found->second);
        kestroContentInstances_.erase(found);
        // The exit handler of this instance never runs now.
        if (instance.monitor) {
            instance.monitor->cancel();
        }
    }
    // Waiting may take the whole timeout: not on the main loop.
    std::thread([pidfd = instance.processDescriptor, timeout, reply] {
        waitForContentProcessExit(pidfd.fileDescriptor(), timeout);
        reply.send();
    }).detach();
}

void KestroframeProcesses::downloadAndExtractBundle(const std::string& downloadURL,
                                                    const std::string& destinationDirectory,
                                                    const std::string& archiveFilename, ipc::Reply reply) {
    BundleDownload::Request request;
    try {
        request = BundleDownload::prepare(downloadURL, destinationDirectory, archiveFilename,
                                          BundleDownload::cacheFolder());
    } catch (const ipc::IpcError& failure) {
        reply.fail(failure);
        return;
    }
    std::weak_ptr<KestroframeProcesses> owner = weak_from_this();
    std::thread([request, reply, owner] {
        try {
            reply.send({BundleDownload::run(request, [owner] { return !owner.expired(); })});
        } catch (const ipc::IpcError& failure) {
            reply.fail(failure);
        } catch (const std::exception& failure) {
            reply.fail(KestroframeProcessesError::error(0, failure.what()));
        }
    }).detach();
}

std::size_t KestroframeProcesses::instanceCount() const {
    std::lock_guard lock(instanceLock_);
    return kestroContentInstances_.size();
}

} // namespace wendar
