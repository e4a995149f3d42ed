// The content framework's half of the processes service: content processes
// started by the service on a private bus (activated by name) and in-process,
// their exit and its ensuring, and bundle archives fetched from a loopback
// HTTP server.

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Task.h"
#include "platform/ipc/RemoteService.h"
#include "platform/ipc/SessionBus.h"
#include "services/processes/KestroframeProcesses.h"
#include "shared/KestroProcessesProtocol.h"
#include "shared/KestroframeProcessesProtocol.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ProcessList.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/SocketLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestArchive.h"
#include "tests/support/ThrownError.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace wendar;
using namespace wendar::test;
using ipc::IpcError;
namespace fs = std::filesystem;
namespace F = KestroframeProcessesProtocol;

namespace {

std::string binFolder() {
    const char* folder = std::getenv("WENDAR_BIN_DIR");
    return folder ? folder : "";
}

struct Launched {
    ipc::FileHandle infrastructure;
    ipc::FileHandle plugin;
    pid_t pid = 0;
    std::string instanceId;
};

ipc::RemoteService service() { return ipc::RemoteService(KestroProcessesProtocol::serviceName, F::interface); }

Launched launch(std::uint16_t port) {
    auto remote = service();
    ipc::Values reply = blockOn(remote.call(F::launchKestroContent, {port}));
    return Launched{reply.at(0).asFileHandle(), reply.at(1).asFileHandle(), reply.at(2).asInt32(),
                    reply.at(3).asString()};
}

void ensureExits(const std::string& instanceId, double timeout) {
    auto remote = service();
    blockOn(remote.call(F::ensureKestroContentExits, {instanceId, timeout}));
}

std::vector<std::string> nulSeparated(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> entries;
    std::string entry;
    while (std::getline(file, entry, '\0')) {
        entries.push_back(entry);
    }
    return entries;
}

std::set<int> descriptorsOf(pid_t pid) {
    std::set<int> descriptors;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        descriptors.insert(std::stoi(entry.path().filename().string()));
    }
    return descriptors;
}

// What each open descriptor of the process refers to, for a failure message.
std::string describeDescriptors(pid_t pid) {
    std::string text;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        text += entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), error).string() + "\n";
    }
    return text;
}

} // namespace

TEST(KestroframeProcessesService, LaunchGivesKestroContentItsSocketsAndNothingElse) {
    PrivateSessionBus bus;
    // The first stays running while the second starts: it must not get the
    // first's ends, nor the service's bus connection.
    Launched first = launch(8080);
    Launched second = launch(0);
    for (const auto& [launched, port] : {std::pair{first, "8080"}, std::pair{second, "0"}}) {
        SCOPED_TRACE(port);
        ASSERT_GT(launched.pid, 0);
        // The greetings come from its main(): only then has the kernel set up
        // its command line and environment, and has the dynamic loader closed
        // the libraries it opened while starting the program.
        EXPECT_EQ(readLineFrom(launched.infrastructure.fileDescriptor()), "KestroContent infrastructure ready");
        EXPECT_EQ(readLineFrom(launched.plugin.fileDescriptor()), "KestroContent plugin ready");
        const std::string proc = "/proc/" + std::to_string(launched.pid);
        std::vector<std::string> arguments = nulSeparated(proc + "/cmdline");
        ASSERT_EQ(arguments.size(), 7u);
        EXPECT_EQ(arguments[0], binFolder() + "/KestroContent");
        EXPECT_EQ(arguments[1], "--infra-socket-fd");
        EXPECT_EQ(arguments[3], "--plugin-socket-fd");
        EXPECT_EQ(arguments[5], "--network-proxy-port");
        EXPECT_EQ(arguments[6], port);
        EXPECT_TRUE(nulSeparated(proc + "/environ").empty());
        EXPECT_EQ(descriptorsOf(launched.pid),
                  (std::set<int>{0, 1, 2, std::stoi(arguments[2]), std::stoi(arguments[4])}))
            << describeDescriptors(launched.pid);
        EXPECT_FALSE(launched.instanceId.empty());
    }
    EXPECT_NE(first.instanceId, second.instanceId);

    // Closing our ends ends each process; the service reaps it.
    for (Launched* launched : {&first, &second}) {
        pid_t pid = launched->pid;
        *launched = Launched{};
        EXPECT_TRUE(ProcessList::waitUntilReaped(pid)) << pid;
    }
}

TEST(KestroframeProcessesService, EnsureExit) {
    PrivateSessionBus bus;

    // Never launched, or not an id at all: answered at once.
    ensureExits("6F1C2B57-0C1D-4B33-9A71-1D5A3E2B4C5D", 600);
    ensureExits("not an id", 600);

    // A timeout of zero kills a running process at once; a second ensure for
    // the same id is answered at once.
    Launched running = launch(1);
    ensureExits(running.instanceId, 0);
    EXPECT_TRUE(ProcessList::waitUntilReaped(running.pid));
    ensureExits(running.instanceId, 600);

    // A process that keeps running is killed when its timeout passes.
    Launched stubborn = launch(1);
    ensureExits(stubborn.instanceId, 0.5);
    EXPECT_TRUE(ProcessList::waitUntilReaped(stubborn.pid));

    // A process that exits by itself within the timeout is waited for, not
    // killed: with a timeout of ten minutes it runs on and the ensure waits;
    // once its ends are closed it ends by itself and the answer comes.
    Launched leaving = launch(1);
    auto answer = std::make_shared<bool>(false);
    const bool& answered = *answer;
    spawn([](std::string id, std::shared_ptr<bool> done) -> Task<void> {
        auto remote = service();
        co_await remote.call(F::ensureKestroContentExits, {id, 600.0});
        *done = true;
    }(leaving.instanceId, answer));
    // The service handles one caller's calls in order: a second ensure, answered
    // at once, comes back only after the first one has been taken up.
    ensureExits(leaving.instanceId, 600);
    EXPECT_FALSE(DispatchQueue::runMainUntil([&] { return answered || !processAlive(leaving.pid); },
                                             std::chrono::seconds(1)))
        << "ended before its ends were closed";
    EXPECT_TRUE(processAlive(leaving.pid)) << "killed within its timeout";
    EXPECT_FALSE(answered) << "answered while the process ran";
    shutdown(leaving.infrastructure.fileDescriptor(), SHUT_RDWR);
    shutdown(leaving.plugin.fileDescriptor(), SHUT_RDWR);
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return answered; }, std::chrono::seconds(60)))
        << "no answer once the process ended";
    EXPECT_TRUE(ProcessList::waitUntilReaped(leaving.pid));

    // An id means nothing to another caller: its ensure answers at once and
    // leaves the process running.
    Launched kept = launch(1);
    ChildProcess::checkedOutput({"gdbus", "call", "--session", "--dest", KestroProcessesProtocol::serviceName,
                                 "--object-path", "/dev/zorvane/KestroProcesses", "--method",
                                 "dev.zorvane.KestroframeProcessesProtocol.EnsureKestroContentExits",
                                 "'" + kept.instanceId + "'", "0.0"});
    EXPECT_EQ(readLineFrom(kept.plugin.fileDescriptor()), "KestroContent plugin ready");
    EXPECT_TRUE(processAlive(kept.pid));
    ensureExits(kept.instanceId, 0);
    EXPECT_TRUE(ProcessList::waitUntilReaped(kept.pid));
}

TEST(KestroframeProcesses, ManyLaunchesLeaveNoZombieAndAnEmptyTable) {
    auto processes = std::make_shared<KestroframeProcesses>(binFolder());
    std::vector<pid_t> pids;
    {
        std::vector<KestroframeProcesses::LaunchedContent> launched;
        for (int i = 0; i < 25; ++i) {
            launched.push_back(processes->launchKestroContent(std::uint16_t(9000 + i)));
            pids.push_back(launched.back().processId);
        }
        EXPECT_EQ(processes->instanceCount(), 25u);
    }
    // Our ends are closed: every process exits, and the exit handlers on the
    // main queue forget and reap them.
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return processes->instanceCount() == 0; }));
    for (pid_t pid : pids) {
        EXPECT_TRUE(ProcessList::waitUntilReaped(pid)) << pid;
    }

    // Processes whose owner went first are still reaped when they exit.
    std::vector<KestroframeProcesses::LaunchedContent> orphans;
    for (int i = 0; i < 3; ++i) {
        orphans.push_back(processes->launchKestroContent(1));
    }
    processes.reset();
    std::vector<pid_t> orphanPids;
    for (const auto& orphan : orphans) {
        orphanPids.push_back(orphan.processId);
    }
    orphans.clear();
    // The service's main loop reaps them.
    for (pid_t pid : orphanPids) {
        EXPECT_TRUE(DispatchQueue::runMainUntil(
            [pid] { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }))
            << pid;
    }
}

// With the descriptor table nearly full, a launch either succeeds and its
// process is watched, or fails with an error: never a crash. At some count of
// free descriptors the launch has its sockets and its pidfd but no room for
// one more.
TEST(KestroframeProcesses, LaunchesWithFewDescriptorsLeftSucceedOrFailCleanly) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    // The sanitizers' own checks open pipes: with no descriptor left they
    // report every object as unreadable.
    GTEST_SKIP() << "needs free descriptors that the sanitizers take";
#endif
#endif
    auto processes = std::make_shared<KestroframeProcesses>(binFolder());
    // As in the running service, the main loop is up before the table fills:
    // one launch and exit first.
    {
        const pid_t pid = processes->launchKestroContent(1).processId;
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return processes->instanceCount() == 0; }));
        ASSERT_TRUE(ProcessList::waitUntilReaped(pid));
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    bool someFailed = false;
    bool someLaunched = false;
    for (int free = 0; free <= 8; ++free) {
        SCOPED_TRACE(free);
        // Fill the table up to a low limit, then free `free` descriptors.
        rlimit low = saved;
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> filler;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            filler.push_back(fd);
        }
        for (int i = 0; i < free && !filler.empty(); ++i) {
            close(filler.back());
            filler.pop_back();
        }
        std::optional<KestroframeProcesses::LaunchedContent> launched;
        try {
            launched = processes->launchKestroContent(1);
        } catch (const IpcError& error) {
            EXPECT_EQ(error.domain(), "KestroframeProcesses") << error.description();
        }
        for (int fd : filler) {
            close(fd);
        }
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        if (!launched) {
            someFailed = true;
            EXPECT_EQ(processes->instanceCount(), 0u);
            continue;
        }
        someLaunched = true;
        // Its exit is still seen: closing our ends ends it, and it is forgotten and reaped.
        const pid_t pid = launched->processId;
        launched.reset();
        EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return processes->instanceCount() == 0; }));
        EXPECT_TRUE(ProcessList::waitUntilReaped(pid)) << pid;
    }
    EXPECT_TRUE(someFailed);
    EXPECT_TRUE(someLaunched);
}

TEST(KestroframeProcesses, MissingExecutable) {
    TemporaryDirectory empty("wendar-no-content-");
    auto processes = std::make_shared<KestroframeProcesses>(empty.path());
    try {
        processes->launchKestroContent(1);
        ADD_FAILURE() << "launched";
    } catch (const IpcError& error) {
        EXPECT_EQ(error, IpcError("KestroframeProcesses", 1, "Executable missing: KestroContent"));
    }
    EXPECT_EQ(processes->instanceCount(), 0u);
}

namespace {

std::string downloadBundle(const std::string& url, const std::string& destination, const std::string& name) {
    auto remote = service();
    return blockOn(remote.call(F::downloadAndExtractBundle, {url, destination, name})).at(0).asString();
}

IpcError downloadError(const std::string& url, const std::string& destination, const std::string& name) {
    return thrownError([&] { downloadBundle(url, destination, name); }, IpcError("", 0, ""),
                       "downloaded " + url + " into " + destination);
}

} // namespace

TEST(KestroframeProcessesService, DownloadAndExtractBundle) {
    TemporaryDirectory home("wendar-home-");
    ScopedEnvironmentVariable homeVariable("HOME", home.path());
    TemporaryDirectory served("wendar-served-");
    writeTestArchive(served.file("v1.tar.gz"), "tar.gz",
                     "dir Site\nfile Site/App.bundle/index.html version 1\nfile .hidden/Other.bundle/x no\n");
    writeTestArchive(served.file("v2.zip"), "zip", "file Deep/er/App.Bundle/index.html version 2\n");
    writeTestArchive(served.file("nobundle.tar.gz"), "tar.gz", "file readme.txt no bundle here\n");
    writeTestArchive(served.file("hostile.tar"), "tar",
                     "file App.bundle/index.html hostile\nfile ../../../escaped.txt escaped\n");
    writeTestArchive(served.file("big.tar.gz"), "tar.gz", "file App.bundle/big " + lettersThatDoNotCompress(300000) + "\n");
    std::string whole = fileContents(served.file("big.tar.gz"));
    std::ofstream(served.file("truncated.tar.gz"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    std::ofstream(served.file("empty.bin"));
    std::ofstream(served.file("plain.bin")) << "a bundle as one file";
    LoopbackHttpServer server(served.path());
    PrivateSessionBus bus;

    const std::string cache = home.file("Library/dev.zorvane.Wendar/Caches");
    const std::string destination = cache + "/example/bundle";
    EXPECT_EQ(downloadBundle(server.url("v1.tar.gz"), destination, "content.kestroframe"),
              destination + "/Site/App.bundle");
    EXPECT_EQ(fileContents(destination + "/Site/App.bundle/index.html"), "version 1");
    // The downloaded archive does not stay beside the bundle.
    EXPECT_FALSE(fs::exists(destination + "/content.kestroframe"));

    // Each failure leaves the bundle that worked, and nothing beside it.
    std::ofstream(home.file("mine.txt")) << "the user's own";
    struct Case {
        const char* what;
        std::string url;
        std::string destination;
        std::string name;
        std::string domain;
        std::int64_t code; // -1: any
    } cases[] = {
        {"not found", server.url("missing.tar.gz"), destination, "a.aar", "KestroframeProcesses", 7},
        {"truncated archive", server.url("truncated.tar.gz"), destination, "a.aar", "libarchive", -1},
        {"hostile archive", server.url("hostile.tar"), destination, "a.aar", "libarchive", -1},
        {"no bundle inside", server.url("nobundle.tar.gz"), destination, "a", "KestroframeProcesses", 3},
        {"empty body", server.url("empty.bin"), destination, "a.aar", "KestroframeProcesses", 2},
        {"refused extension", server.url("v2.zip"), destination, "a.zip", "KestroframeProcesses", 4},
        {"not an archive", server.url("plain.bin"), destination, "a.archive", "KestroframeProcesses", 12},
        {"invalid URL", "not a URL", destination, "a.aar", "KestroframeProcesses", 1},
        {"outside the cache", server.url("v2.zip"), home.path(), "a.aar", "KestroframeProcesses", 5},
        {"the cache itself", server.url("v2.zip"), cache, "a.aar", "KestroframeProcesses", 5},
        {"out through ..", server.url("v2.zip"), cache + "/../../..", "a.aar", "KestroframeProcesses", 5},
        {"relative", server.url("v2.zip"), "Library/dev.zorvane.Wendar/Caches/x", "a.aar", "KestroframeProcesses", 5},
        {"name with a folder", server.url("v2.zip"), destination, "../a.aar", "KestroframeProcesses", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IpcError error = downloadError(c.url, c.destination, c.name);
        EXPECT_EQ(error.domain(), c.domain) << error.description();
        if (c.code >= 0) {
            EXPECT_EQ(error.code(), c.code) << error.description();
        }
        EXPECT_EQ(fileContents(destination + "/Site/App.bundle/index.html"), "version 1");
        EXPECT_EQ(folderTree(cache + "/example"), (std::vector<std::string>{"bundle", "bundle/.hidden",
                                                                         "bundle/.hidden/Other.bundle",
                                                                         "bundle/.hidden/Other.bundle/x",
                                                                         "bundle/Site", "bundle/Site/App.bundle",
                                                                         "bundle/Site/App.bundle/index.html"}));
        EXPECT_EQ(fileContents(home.file("mine.txt")), "the user's own");
        EXPECT_FALSE(fs::exists(home.file("escaped.txt")));
        EXPECT_FALSE(fs::exists(home.file("Library/escaped.txt")));
        EXPECT_FALSE(fs::exists(home.file("Library/dev.zorvane.Wendar/escaped.txt")));
    }

    // A zip under an upper-case accepted extension replaces the bundle whole.
    EXPECT_EQ(downloadBundle(server.url("v2.zip"), destination, "Content.AAR"), destination + "/Deep/er/App.Bundle");
    EXPECT_EQ(fileContents(destination + "/Deep/er/App.Bundle/index.html"), "version 2");
    EXPECT_FALSE(fs::exists(destination + "/Site"));

    // A file named as a bundle is the bundle; nothing is unpacked.
    EXPECT_EQ(downloadBundle(server.url("plain.bin"), destination, "Plain.Bundle"), destination + "/Plain.Bundle");
    EXPECT_EQ(folderTree(cache + "/example"), (std::vector<std::string>{"bundle", "bundle/Plain.Bundle"}));
}

namespace {

// Another caller, on a bus connection of its own, downloads a valid bundle
// (Site/App.bundle) into destination within the seconds given.
void expectAnotherCallersDownload(const std::string& url, const std::string& destination, int seconds) {
    ChildProcess::Result other = ChildProcess::run(
        {"gdbus", "call", "--session", "--timeout", std::to_string(seconds), "--dest",
         KestroProcessesProtocol::serviceName, "--object-path", "/dev/zorvane/KestroProcesses", "--method",
         F::interface.interfaceName() + "." + F::downloadAndExtractBundle.name(), url, destination,
         "content.kestroframe"});
    EXPECT_EQ(other.exitStatus, 0) << "the other caller's download was not answered: " << other.standardError;
    EXPECT_NE(other.standardOutput.find(destination + "/Site/App.bundle"), std::string::npos) << other.standardOutput;
}

// A loopback HTTP server that answers every connection with its headers and
// then nothing (or, with a drip, one byte of the body every drip), holding it
// open, until release(): from then on it closes every connection, held or new.
// It counts the held connections that their client closed.
class StallingServer {
public:
    explicit StallingServer(std::chrono::milliseconds drip = std::chrono::milliseconds(0)) {
        const LoopbackListener listener = listenOnLoopback(128);
        listener_ = listener.descriptor;
        port_ = listener.port;
        thread_ = std::thread([this, drip] {
            auto nextDrip = std::chrono::steady_clock::now() + drip;
            while (!stopped_) {
                if (drip.count() > 0 && std::chrono::steady_clock::now() >= nextDrip) {
                    nextDrip += drip;
                    std::lock_guard lock(mutex_);
                    for (int client : held_) {
                        send(client, "x", 1, MSG_NOSIGNAL);
                    }
                }
                std::vector<pollfd> watches{{listener_, POLLIN, 0}};
                {
                    std::lock_guard lock(mutex_);
                    for (int client : held_) {
                        watches.push_back({client, POLLIN, 0});
                    }
                }
                if (poll(watches.data(), watches.size(), 50) <= 0) {
                    continue;
                }
                for (std::size_t i = 1; i < watches.size(); ++i) {
                    char request[4096];
                    if (watches[i].revents != 0 &&
                        recv(watches[i].fd, request, sizeof request, MSG_DONTWAIT) == 0) {
                        std::lock_guard lock(mutex_);
                        if (auto found = std::find(held_.begin(), held_.end(), watches[i].fd);
                            found != held_.end()) {
                            held_.erase(found);
                            close(watches[i].fd);
                            ++closedByClient_;
                        }
                    }
                }
                if ((watches[0].revents & POLLIN) == 0) {
                    continue;
                }
                int client = accept(listener_, nullptr, nullptr);
                if (client < 0) {
                    continue;
                }
                ++accepted_;
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
                send(client, head.data(), head.size(), MSG_NOSIGNAL);
                std::lock_guard lock(mutex_);
                if (released_) {
                    close(client);
                } else {
                    held_.push_back(client);
                }
            }
        });
    }
    ~StallingServer() {
        release();
        stopped_ = true;
        thread_.join();
        close(listener_);
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        for (int client : held_) {
            close(client);
        }
        held_.clear();
    }
    int accepted() const { return accepted_; }
    int closedByClient() const { return closedByClient_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bundle.tar.gz"; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> closedByClient_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    bool released_ = false;
    std::vector<int> held_;
    std::thread thread_;
};

} // namespace

// Many downloads from a server that stalls: only a few run at once, the others
// wait their turn, and every one is answered once the server lets go.
TEST(KestroframeProcessesService, DownloadsRunAFewAtATime) {
    TemporaryDirectory home("wendar-home-");
    ScopedEnvironmentVariable homeVariable("HOME", home.path());
    StallingServer server;
    PrivateSessionBus bus;
    const std::string cache = home.file("Library/dev.zorvane.Wendar/Caches");

    constexpr int downloads = 12;
    auto answered = std::make_shared<int>(0);
    auto remote = std::make_shared<ipc::RemoteService>(service());
    for (int i = 0; i < downloads; ++i) {
        spawn([](std::shared_ptr<ipc::RemoteService> remote, std::string url, std::string destination,
                 std::shared_ptr<int> answered) -> Task<void> {
            try {
                co_await remote->call(F::downloadAndExtractBundle, {url, destination, "a.kestroframe"});
            } catch (const IpcError&) {
            }
            ++*answered;
        }(remote, server.url(), cache + "/site" + std::to_string(i) + "/bundle", answered));
    }
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return server.accepted() >= 4; }, std::chrono::seconds(60)));
    // Nothing more happens while those stall: a window, not a wait.
    DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_EQ(server.accepted(), 4);
    EXPECT_EQ(*answered, 0);

    server.release();
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return *answered == downloads; }, std::chrono::minutes(2)));
    EXPECT_EQ(server.accepted(), downloads);
    // Nothing of the failed downloads stays in the cache.
    for (const auto& path : folderTree(cache)) {
        EXPECT_EQ(path.find(".download"), std::string::npos) << path;
    }
}

// Ensures that wait for their processes are watched by the service's main
// loop: ten of them hold no thread each.
TEST(KestroframeProcessesService, WaitingEnsuresHoldNoThreadEach) {
    PrivateSessionBus bus;
    std::vector<Launched> running{launch(1)};
    const pid_t processesService = bus.processOf(KestroProcessesProtocol::serviceName);
    // The service's own threads, once it has served a launch and a ping.
    blockOn(ipc::RemoteService(KestroProcessesProtocol::serviceName, KestroProcessesProtocol::interface)
                .call(KestroProcessesProtocol::ping, {}));
    const std::size_t before = ProcessList::threadCount(processesService);

    constexpr int ensures = 10;
    for (int i = 1; i < ensures; ++i) {
        running.push_back(launch(1));
    }
    auto answered = std::make_shared<int>(0);
    auto remote = std::make_shared<ipc::RemoteService>(service());
    for (const auto& launched : running) {
        spawn([](std::shared_ptr<ipc::RemoteService> remote, std::string id, std::shared_ptr<int> answered)
                  -> Task<void> {
            co_await remote->call(F::ensureKestroContentExits, {id, 600.0});
            ++*answered;
        }(remote, launched.instanceId, answered));
    }
    // Calls of one caller arrive in order: once the ping is answered, every
    // ensure has been taken in.
    blockOn(ipc::RemoteService(KestroProcessesProtocol::serviceName, KestroProcessesProtocol::interface)
                .call(KestroProcessesProtocol::ping, {}));
    EXPECT_EQ(*answered, 0);
    EXPECT_LT(ProcessList::threadCount(processesService), before + ensures / 2) << "before: " << before;

    // Closing our ends ends the processes; each ensure is answered.
    std::vector<pid_t> pids;
    for (const auto& launched : running) {
        pids.push_back(launched.pid);
    }
    running.clear();
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return *answered == ensures; }, std::chrono::minutes(1)));
    for (pid_t pid : pids) {
        EXPECT_TRUE(ProcessList::waitUntilReaped(pid)) << pid;
    }
}

// One caller whose downloads crawl (a byte a second from a server) cannot keep
// another caller's download waiting: it runs on a thread that the first caller
// may not take, and the crawling downloads are given up at the rate floor.
TEST(KestroframeProcessesService, ACrawlingServerHoldsUpNoOtherCaller) {
    TemporaryDirectory home("wendar-home-");
    ScopedEnvironmentVariable homeVariable("HOME", home.path());
    ScopedEnvironmentVariable window("KESTROPROCESSES_DOWNLOAD_RATE_WINDOW_MS", "3000");
    TemporaryDirectory served("wendar-served-");
    writeTestArchive(served.file("v1.tar.gz"), "tar.gz", "file Site/App.bundle/index.html version 1\n");
    LoopbackHttpServer valid(served.path());
    StallingServer crawling(std::chrono::milliseconds(1000));
    PrivateSessionBus bus;
    const std::string cache = home.file("Library/dev.zorvane.Wendar/Caches");
    blockOn(ipc::RemoteService(KestroProcessesProtocol::serviceName, KestroProcessesProtocol::interface)
                .call(KestroProcessesProtocol::ping, {}));

    constexpr int crawlingDownloads = 12;
    auto failures = std::make_shared<std::vector<IpcError>>();
    auto remote = std::make_shared<ipc::RemoteService>(service());
    for (int i = 0; i < crawlingDownloads; ++i) {
        spawn([](std::shared_ptr<ipc::RemoteService> remote, std::string url, std::string destination,
                 std::shared_ptr<std::vector<IpcError>> failures) -> Task<void> {
            try {
                co_await remote->call(F::downloadAndExtractBundle, {url, destination, "a.kestroframe"});
                failures->push_back(IpcError("", 0, "downloaded"));
            } catch (const IpcError& error) {
                failures->push_back(error);
            }
        }(remote, crawling.url(), cache + "/crawl" + std::to_string(i) + "/bundle", failures));
    }
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return crawling.accepted() >= 4; }, std::chrono::seconds(30)));

    // Another caller (a bus connection of its own) while those crawl.
    expectAnotherCallersDownload(valid.url("v1.tar.gz"), cache + "/other/bundle", 20);
    EXPECT_LE(crawling.accepted(), 4) << "one caller ran more than half the download threads";

    // Every crawling download ends at the rate floor, with the reason.
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return int(failures->size()) == crawlingDownloads; },
                                            std::chrono::minutes(2)))
        << failures->size() << " of " << crawlingDownloads << " crawling downloads answered";
    for (const IpcError& failure : *failures) {
        EXPECT_EQ(failure.domain(), "g-io-error-quark") << failure.description();
        EXPECT_EQ(failure.code(), G_IO_ERROR_TIMED_OUT) << failure.description();
    }
}

// A caller is a process, however many bus connections it opens: together they
// run at most half the download threads and hold at most half the waiting
// places. When they close, the downloads they asked for go with them, the
// waiting ones dropped and the running ones stopped, and another caller's
// download is taken and done.
TEST(KestroframeProcessesService, ACallerThatLeavesTakesItsDownloadsAlong) {
    TemporaryDirectory home("wendar-home-");
    ScopedEnvironmentVariable homeVariable("HOME", home.path());
    TemporaryDirectory served("wendar-served-");
    writeTestArchive(served.file("v1.tar.gz"), "tar.gz", "file Site/App.bundle/index.html version 1\n");
    LoopbackHttpServer valid(served.path());
    StallingServer stalling;
    PrivateSessionBus bus;
    const std::string cache = home.file("Library/dev.zorvane.Wendar/Caches");
    blockOn(ipc::RemoteService(KestroProcessesProtocol::serviceName, KestroProcessesProtocol::interface)
                .call(KestroProcessesProtocol::ping, {}));

    // Two connections of this process, each asking for more downloads than
    // one caller may hold.
    constexpr int downloadsPerConnection = 40;
    struct Answers {
        int refused = 0;
        int other = 0;
    };
    auto answers = std::make_shared<Answers>();
    std::vector<ipc::GlibPtr<GDBusConnection>> connections;
    for (int c = 0; c < 2; ++c) {
        connections.push_back(ipc::SessionBus::connectionTo(bus.address().c_str()));
        for (int i = 0; i < downloadsPerConnection; ++i) {
            const std::string destination =
                cache + "/left" + std::to_string(c) + "-" + std::to_string(i) + "/bundle";
            g_dbus_connection_call(
                connections.back().get(), KestroProcessesProtocol::serviceName,
                "/dev/zorvane/KestroProcesses", F::interface.interfaceName().c_str(),
                F::downloadAndExtractBundle.name().c_str(),
                g_variant_new("(sss)", stalling.url().c_str(), destination.c_str(), "a.kestroframe"), nullptr,
                G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* answers = static_cast<std::shared_ptr<Answers>*>(data);
                    GError* error = nullptr;
                    GVariant* reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    if (reply) {
                        g_variant_unref(reply);
                        ++(*answers)->other;
                    } else {
                        ++(std::string(error->message).find("Too many downloads at once") != std::string::npos
                               ? (*answers)->refused
                               : (*answers)->other);
                        g_error_free(error);
                    }
                    delete answers;
                },
                new std::shared_ptr<Answers>(answers));
        }
    }
    // Of the two connections' downloads, one caller's share is taken and the
    // rest refused at once.
    constexpr int share = int(4 + 32);
    EXPECT_TRUE(DispatchQueue::runMainUntil(
        [&] { return answers->refused >= 2 * downloadsPerConnection - share; }, std::chrono::seconds(30)))
        << answers->refused << " refused";
    ASSERT_TRUE(
        DispatchQueue::runMainUntil([&] { return stalling.accepted() >= 4; }, std::chrono::seconds(30)));
    EXPECT_LE(stalling.accepted(), 4) << "one process ran more than half the download threads";
    EXPECT_EQ(answers->other, 0);

    // The caller leaves: its running downloads are stopped at once (the
    // server sees them close long before the rate floor would end them).
    // Until its last connection has gone, it may still start one.
    for (auto& connection : connections) {
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return stalling.closedByClient() >= stalling.accepted(); },
                                            std::chrono::seconds(30)))
        << stalling.closedByClient() << " of " << stalling.accepted() << " running downloads stopped";

    // ...and another caller's download is taken and done.
    expectAnotherCallersDownload(valid.url("v1.tar.gz"), cache + "/other/bundle", 30);
    // None of the departed caller's waiting downloads starts: a window, not a wait.
    DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_EQ(stalling.accepted(), stalling.closedByClient()) << "a download of the departed caller runs";
    // Nothing of the stopped downloads stays in the cache.
    for (const auto& path : folderTree(cache)) {
        EXPECT_EQ(path.find(".download"), std::string::npos) << path;
    }
}
