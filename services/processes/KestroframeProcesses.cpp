#include "services/processes/KestroframeProcesses.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/UUID.h"
#include "services/processes/BundleDownload.h"
#include "services/processes/KestroframeProcessesError.h"
#include "shared/spawn/SpawnWithDescriptors.h"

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
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace wendar {

namespace {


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

// Watches content processes on the main loop, with no thread of their own: a
// pidfd turns readable when its process exits; the process is then reaped and
// the watch's completion runs. A watch with a kill time kills a process that
// is still running by then. Each watch keeps itself until its process is gone.
class ExitWatches {
public:
    static void start(ipc::FileHandle pidfd, std::optional<std::chrono::milliseconds> killAfter,
                      std::function<void()> done) {
        auto watch = std::make_shared<Watch>();
        watch->pidfd = std::move(pidfd);
        watch->done = std::move(done);
        watch->source = DispatchSource::makeRead(watch->pidfd.fileDescriptor(), DispatchQueue::main());
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex());
            id = ++lastId();
            watches()[id] = watch;
        }
        watch->source->setEventHandler([id] { finishIfExited(id); });
        watch->source->resume();
        if (killAfter) {
            DispatchQueue::main().asyncAfter(*killAfter, [id] {
                std::lock_guard lock(mutex());
                if (auto found = watches().find(id); found != watches().end()) {
                    killThroughProcessDescriptor(found->second->pidfd.fileDescriptor());
                }
            });
        }
    }

private:
    struct Watch {
        ipc::FileHandle pidfd;
        std::shared_ptr<DispatchSource> source;
        std::function<void()> done;
    };

    static void finishIfExited(std::uint64_t id) {
        std::shared_ptr<Watch> watch;
        {
            std::lock_guard lock(mutex());
            auto found = watches().find(id);
            if (found == watches().end() || !reapIfExited(found->second->pidfd.fileDescriptor())) {
                return;
            }
            watch = std::move(found->second);
            watches().erase(found);
        }
        watch->source->cancel();
        if (watch->done) {
            watch->done();
        }
    }

    static std::mutex& mutex() {
        static std::mutex lock;
        return lock;
    }
    static std::uint64_t& lastId() {
        static std::uint64_t id = 0;
        return id;
    }
    static std::map<std::uint64_t, std::shared_ptr<Watch>>& watches() {
        static auto* table = new std::map<std::uint64_t, std::shared_ptr<Watch>>();
        return *table;
    }
};

// Bundle downloads of every caller together run on a few threads; more wait
// their turn, up to a limit, past which a download is refused at once. Each
// download has its own time limit and rate floor (HttpDownload), so a turn
// always comes. One caller runs at most half the threads and holds at most
// half the waiting places, and callers take turns: a caller whose downloads
// crawl cannot keep another's waiting. A caller is a process, however many
// bus connections it opens; a connection that closes takes its downloads
// with it, the waiting ones dropped and the running ones stopped.
class DownloadWorkers {
public:
    static constexpr std::size_t maximumThreads = 8;
    static constexpr std::size_t maximumThreadsPerCaller = maximumThreads / 2;
    static constexpr std::size_t maximumWaiting = 64;
    static constexpr std::size_t maximumWaitingPerCaller = maximumWaiting / 2;

    using CallerKey = KestroframeProcesses::CallerKey;

    struct Job {
        const void* connection = nullptr;
        std::shared_ptr<net::HttpDownloadCancellation> cancellation;
        std::function<void()> work;
    };

    // False when too many downloads wait already.
    static bool submit(const CallerKey& caller, Job job) {
        std::lock_guard lock(mutex());
        State& state = DownloadWorkers::state();
        Caller& own = state.callers[caller];
        if (state.waitingCount >= maximumWaiting || own.waiting.size() >= maximumWaitingPerCaller) {
            if (own.waiting.empty() && own.running.empty()) {
                state.callers.erase(caller);
            }
            return false;
        }
        own.waiting.push_back(std::move(job));
        ++state.waitingCount;
        // A thread that finishes takes the next turn itself; a new one is
        // needed only when this caller may run one more and a thread is free.
        if (state.threads < maximumThreads && own.running.size() < maximumThreadsPerCaller) {
            ++state.threads;
            std::thread(work_).detach();
        }
        return true;
    }

    // The connection has closed: nobody hears the answers of its downloads.
    static void abandon(const CallerKey& caller, const void* connection) {
        std::vector<Job> dropped;
        std::vector<std::shared_ptr<net::HttpDownloadCancellation>> stopped;
        {
            std::lock_guard lock(mutex());
            State& state = DownloadWorkers::state();
            auto found = state.callers.find(caller);
            if (found == state.callers.end()) {
                return;
            }
            Caller& own = found->second;
            for (auto it = own.waiting.begin(); it != own.waiting.end();) {
                if (it->connection == connection) {
                    dropped.push_back(std::move(*it));
                    it = own.waiting.erase(it);
                    --state.waitingCount;
                } else {
                    ++it;
                }
            }
            for (const Job* running : own.running) {
                if (running->connection == connection) {
                    stopped.push_back(running->cancellation);
                }
            }
            if (own.waiting.empty() && own.running.empty()) {
                state.callers.erase(found);
            }
        }
        // Outside the lock: a stop wakes the download's thread, and a dropped
        // job's reply answers its departed caller as it goes.
        for (const auto& cancellation : stopped) {
            cancellation->cancel();
        }
    }

private:
    struct Caller {
        std::deque<Job> waiting;
        std::vector<const Job*> running; // owned by the threads that run them
    };
    struct State {
        std::map<CallerKey, Caller> callers;
        std::optional<CallerKey> lastServed;
        std::size_t waitingCount = 0;
        std::size_t threads = 0;
    };

    // The next caller after the last one served that has a download waiting
    // and a thread to spare; the callers' map order is the round.
    static std::map<CallerKey, Caller>::iterator nextTurn(State& state) {
        auto eligible = [](const Caller& caller) {
            return !caller.waiting.empty() && caller.running.size() < maximumThreadsPerCaller;
        };
        auto start = state.lastServed ? state.callers.upper_bound(*state.lastServed) : state.callers.begin();
        for (auto it = start; it != state.callers.end(); ++it) {
            if (eligible(it->second)) {
                return it;
            }
        }
        for (auto it = state.callers.begin(); it != start; ++it) {
            if (eligible(it->second)) {
                return it;
            }
        }
        return state.callers.end();
    }

    static void work_() {
        std::optional<CallerKey> finishedCaller;
        std::unique_ptr<Job> finished;
        while (true) {
            std::unique_ptr<Job> next;
            CallerKey caller;
            {
                std::lock_guard lock(mutex());
                State& state = DownloadWorkers::state();
                if (finished) {
                    auto found = state.callers.find(*finishedCaller);
                    auto& running = found->second.running;
                    running.erase(std::find(running.begin(), running.end(), finished.get()));
                    if (running.empty() && found->second.waiting.empty()) {
                        state.callers.erase(found);
                    }
                }
                auto turn = nextTurn(state);
                if (turn == state.callers.end()) {
                    --state.threads;
                    break;
                }
                caller = turn->first;
                next = std::make_unique<Job>(std::move(turn->second.waiting.front()));
                turn->second.waiting.pop_front();
                turn->second.running.push_back(next.get());
                --state.waitingCount;
                state.lastServed = caller;
            }
            // The finished job (its reply answered) goes outside the lock.
            finished.reset();
            next->work();
            finished = std::move(next);
            finishedCaller = caller;
        }
    }
    static std::mutex& mutex() {
        static auto* lock = new std::mutex();
        return *lock;
    }
    static State& state() {
        static auto* state = new State();
        return *state;
    }
};

// A timeout in seconds as a kill time, from at once to a day.
std::chrono::milliseconds killTime(double timeout) {
    if (!(timeout > 0)) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(std::int64_t(std::min(timeout, 86400.0) * 1000));
}

} // namespace

KestroframeProcesses::KestroframeProcesses(std::string helperFolder, pid_t callerProcess)
    : helperFolder_(std::move(helperFolder)),
      caller_(callerProcess > 0 ? CallerKey{callerProcess, nullptr} : CallerKey{0, this}) {}

KestroframeProcesses::~KestroframeProcesses() {
    DownloadWorkers::abandon(caller_, this);
    // Content processes outlive their caller; each is still reaped when it exits.
    std::lock_guard lock(instanceLock_);
    for (auto& [id, instance] : kestroContentInstances_) {
        if (instance.monitor) {
            instance.monitor->cancel();
        }
        ExitWatches::start(instance.processDescriptor, std::nullopt, nullptr);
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
        startExitMonitor(instanceId);
        return LaunchedContent{infrastructureSocket, pluginSocket, pid, instanceId};
    } catch (const KestroframeProcessesError& failure) {
        throw failure.toIpcError();
    }
}

void KestroframeProcesses::startExitMonitor(const std::string& instanceId) {
    // The instance's own pidfd, which turns readable when the process exits:
    // no further descriptor is needed, so this cannot fail.
    std::shared_ptr<DispatchSource> source;
    {
        std::lock_guard lock(instanceLock_);
        auto found = kestroContentInstances_.find(instanceId);
        if (found == kestroContentInstances_.end()) {
            return;
        }
        source = DispatchSource::makeRead(found->second.processDescriptor.fileDescriptor(), DispatchQueue::main());
    }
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
    // Answered from the main loop once the process has exited, by itself or
    // killed when the timeout passed.
    ExitWatches::start(instance.processDescriptor, killTime(timeout), [reply] { reply.send(); });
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
    auto cancellation = std::make_shared<net::HttpDownloadCancellation>();
    DownloadWorkers::Job job{this, cancellation, [request, reply, cancellation] {
                                 try {
                                     reply.send({BundleDownload::run(request, *cancellation)});
                                 } catch (const ipc::IpcError& failure) {
                                     reply.fail(failure);
                                 } catch (const std::exception& failure) {
                                     reply.fail(KestroframeProcessesError::error(0, failure.what()));
                                 }
                             }};
    const bool accepted = DownloadWorkers::submit(caller_, std::move(job));
    if (!accepted) {
        reply.fail(KestroframeProcessesError::error(BundleDownload::tooManyDownloads, "Too many downloads at once"));
    }
}

std::size_t KestroframeProcesses::instanceCount() const {
    std::lock_guard lock(instanceLock_);
    return kestroContentInstances_.size();
}

} // namespace wendar
