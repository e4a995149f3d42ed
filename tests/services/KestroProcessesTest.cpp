// The processes service on a private bus, activated by name, and the socket
// and agent-socket rules that it applies. The service inherits the bus's
// environment, which is the test's: HOME, SSH_AUTH_SOCK and XDG_RUNTIME_DIR
// are set before each bus starts.

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Task.h"
#include "platform/ipc/SessionBus.h"
#include "services/processes/ListeningSockets.h"
#include "services/processes/SSHAgentSocketLocator.h"
#include "shared/KestroProcessesClient.h"
#include "shared/KestroProcessesProtocol.h"
#include "shared/WebappRepositoryReader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ProcessList.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThrownError.h"
#include "tests/support/WebappDefinitionsOfAnotherCaller.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <thread>

using namespace wendar;
using namespace wendar::test;
using ipc::IpcError;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode;
}

// A connection to path that the listening descriptor accepts.
void expectAccepts(int listening, const std::string& path) {
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    int accepted = accept(listening, nullptr, nullptr);
    EXPECT_GE(accepted, 0) << std::strerror(errno);
    ASSERT_EQ(write(client, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(accepted, &c, 1), 1);
    close(accepted);
    close(client);
}

bool isNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

IpcError socketError(const std::string& folder, const std::string& name) {
    return thrownError([&] { ListeningSockets::createListeningSocket(folder, name, false); },
                       IpcError("", 0, ""), "created " + folder + "/" + name);
}

} // namespace

TEST(ListeningSockets, CreatesFolderAndSocketPrivately) {
    TemporaryDirectory home("wendar-sockets-");
    const std::string folder = home.file("Library/dev.zorvane.Wendar");
    // Two rounds, first with a blocking socket and then with a non-blocking one, so both settings
    // of the flag are checked on the same socket name.
    for (bool nonBlocking : {false, true}) {
        // The second round replaces the socket file of the first.
        ipc::FileHandle handle = ListeningSockets::createListeningSocket(folder, "test.sock", nonBlocking);
        // Both modes are compared whole, type bits included: the folder is made 0700 and the
        // socket 0600 whatever the test process's umask is.
        EXPECT_EQ(modeOf(folder), S_IFDIR | 0700);
        EXPECT_EQ(modeOf(folder + "/test.sock"), S_IFSOCK | 0600);
        EXPECT_EQ(isNonBlocking(handle.fileDescriptor()), nonBlocking);
        expectAccepts(handle.fileDescriptor(), folder + "/test.sock");
    }
    // A regular file that already holds the socket's name is also replaced by a listening socket,
    // not only a socket left from an earlier round.
    std::ofstream(folder + "/plain.sock") << "a file in the way";
    ipc::FileHandle replaced = ListeningSockets::createListeningSocket(folder, "plain.sock", false);
    EXPECT_EQ(modeOf(folder + "/plain.sock"), S_IFSOCK | 0600);
}

// The umask belongs to the whole process, whose other threads create folders
// and files meanwhile: making a private socket never changes it.
TEST(ListeningSockets, LeavesTheProcessUmaskAlone) {
    TemporaryDirectory home("wendar-sockets-");
    // Reads the umask from /proc/self/status rather than calling umask(), because umask() can only
    // report the mask by setting a new one, which would itself change what is being watched.
    auto umaskNow = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                return line;
            }
        }
        return std::string();
    };
    // An empty result would mean the kernel lists no Umask line, and then nothing could be
    // compared.
    const std::string before = umaskNow();
    ASSERT_NE(before, "");
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::set<std::string> seen;
    // The watcher samples the umask over and over until the creations end, so even a brief change
    // made and undone inside one creation has a chance of being seen.
    std::thread watcher([&] {
        do {
            seen.insert(umaskNow());
            started = true;
        } while (!done);
    });
    // Waits for the first sample, so the creations below never start before the watcher is
    // running.
    while (!started) {
        std::this_thread::yield();
    }
    // Three hundred creations of the same socket name give the watcher many windows; each one
    // replaces the socket left by the one before.
    for (int i = 0; i < 300; ++i) {
        ListeningSockets::createListeningSocket(home.path(), "test.sock", false);
    }
    done = true;
    watcher.join();
    // The set must hold exactly the one value read before, so a single sample with any other mask
    // fails the test.
    EXPECT_EQ(seen, std::set<std::string>{before});
    EXPECT_EQ(modeOf(home.file("test.sock")), S_IFSOCK | 0600);
}

TEST(ListeningSockets, Failures) {
    TemporaryDirectory home("wendar-sockets-");
    // A folder that holds the socket's name is not replaced the way a file is: bind fails, and the
    // error code and the description both carry the errno number.
    mkdir(home.file("taken.sock").c_str(), 0700);
    EXPECT_EQ(socketError(home.path(), "taken.sock"),
              IpcError("KestroProcesses", EADDRINUSE, "POSIX error in bind: " + std::to_string(EADDRINUSE)));

    // The path field holds 107 bytes and a terminating zero.
    const size_t limit = sizeof(sockaddr_un::sun_path);
    std::string prefix = home.path() + "/";
    // Fills the path to exactly 107 bytes. For example, with a limit of 108 and a 24-byte prefix,
    // the name gets 83 bytes and 24 + 83 = 107, which leaves the last byte for the terminating
    // zero.
    std::string fits(limit - 1 - prefix.size(), 'f');
    ipc::FileHandle handle = ListeningSockets::createListeningSocket(home.path(), fits, false);
    EXPECT_EQ(modeOf(prefix + fits), S_IFSOCK | 0600);
    std::string tooLong(limit - prefix.size(), 'l');
    EXPECT_EQ(socketError(home.path(), tooLong),
              IpcError("KestroProcesses", ENAMETOOLONG,
                       "POSIX error in socket path: " + std::to_string(ENAMETOOLONG)));
    EXPECT_EQ(modeOf(prefix + tooLong), 0u);

    std::ofstream(home.file("file")) << "not a folder";
    // The parent path runs through a regular file, so creating the folder fails; the domain is
    // GLib's file error domain rather than the service's own.
    EXPECT_EQ(socketError(home.file("file/sub"), "x.sock").domain(), "g-file-error-quark");
}

// The cases cover a plain value among other variables, a bash $'…' quoted value whose \t becomes a
// tab, spaces trimmed around the value, an empty value meaning no socket, a variable whose name
// only ends in SSH_AUTH_SOCK, and an empty listing.
TEST(SSHAgentSocketLocator, ReadsTheSessionEnvironmentListing) {
    struct Case {
        std::string listing;
        std::optional<std::string> expected;
    } cases[] = {
        {"HOME=/home/u\nSSH_AUTH_SOCK=/run/user/1000/openssh_agent\n", "/run/user/1000/openssh_agent"},
        {"SSH_AUTH_SOCK=$'/run/user/1000/with space\\tand tab'\n", "/run/user/1000/with space\tand tab"},
        {"SSH_AUTH_SOCK= /padded \n", "/padded"},
        {"SSH_AUTH_SOCK=\n", std::nullopt},
        {"NOT_SSH_AUTH_SOCK=/x\nHOME=/home/u\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SSHAgentSocketLocator::agentSocketFromEnvironmentListing(c.listing), c.expected) << c.listing;
    }
}

TEST(KestroProcessesService, PingAndBothListeningSockets) {
    TemporaryDirectory home("wendar-home-");
    // HOME is set before the bus starts, so the service activated on it looks for its Library
    // folder inside the temporary home.
    ScopedEnvironmentVariable homeVariable("HOME", home.path());
    PrivateSessionBus bus;
    KestroProcessesClient client;
    // The ping activates the service and waits for it, before the socket calls are made.
    blockOn(client.ping());

    const std::string folder = home.file("Library/dev.zorvane.Wendar");
    ipc::FileHandle repository = blockOn(client.createRepositoryUpdateSocket());
    ipc::FileHandle external = blockOn(client.createExternalContentSocket());
    EXPECT_EQ(modeOf(folder), S_IFDIR | 0700);
    // The repository socket is expected to be blocking and the external-content socket
    // non-blocking. expectAccepts on the descriptor that came over the bus shows that it is the
    // socket listening at that path.
    for (const auto& [handle, name, nonBlocking] :
         {std::tuple{repository, "repository_updates.sock", false},
          std::tuple{external, "external_content.sock", true}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(modeOf(folder + "/" + name), S_IFSOCK | 0600);
        EXPECT_EQ(isNonBlocking(handle.fileDescriptor()), nonBlocking);
        expectAccepts(handle.fileDescriptor(), folder + "/" + name);
    }
}

TEST(KestroProcessesService, AgentSocketPath) {
    TemporaryDirectory runtime("wendar-runtime-");
    TemporaryDirectory emptyRuntime("wendar-runtime-");
    // A listening socket where OpenSSH's user service puts its agent.
    ipc::FileHandle agent = ListeningSockets::createListeningSocket(runtime.path(), "openssh_agent", false);

    struct Case {
        const char* what;
        std::optional<std::string> ownVariable;
        std::string runtimeFolder;
        std::optional<std::string> expected;
    } cases[] = {
        {"own environment, unchecked", "/no/such/agent.sock", runtime.path(), "/no/such/agent.sock"},
        {"empty own value: runtime folder", "", runtime.path(), runtime.file("openssh_agent")},
        {"nothing anywhere", std::nullopt, emptyRuntime.path(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnvironmentVariable agentVariable("SSH_AUTH_SOCK", c.ownVariable);
        ScopedEnvironmentVariable runtimeVariable("XDG_RUNTIME_DIR", c.runtimeFolder);
        // A new bus for each case, since the service takes its environment from the bus at
        // activation; a single bus would keep the first case's variables.
        PrivateSessionBus bus;
        EXPECT_EQ(blockOn(KestroProcessesClient().getSSHAgentSocketPath()), c.expected);
    }
}

namespace {

// A web-app database whose 40,000 rows each take long to compute (a
// generated column): the service reads it until its time limit.
std::string endlessDatabase(const TemporaryDirectory& folder) {
    const std::string path = folder.file("endless.db");
    std::string slowText = "0";
    // Each of the 100 terms hex-encodes 499,000 zero bytes into 998,000 characters and scans them
    // with replace. That makes every one of the 40,000 rows costly to read, although substr keeps
    // only one character.
    for (int term = 0; term < 100; ++term) {
        slowText += " + length(replace(hex(zeroblob(499000)), identifier, ''))";
    }
    // The computed column comes after the rows, so that making them computes nothing.
    ChildProcess::checkedOutput(
        {"sqlite3", path}, {},
        "CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, version TEXT, package_path TEXT, "
        "updated_at);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 40000) "
        "INSERT INTO webapps SELECT 'id' || i, 'A', '', '1', 'a.tar', 0 FROM n;"
        "ALTER TABLE webapps ADD COLUMN run_command TEXT GENERATED ALWAYS AS (substr(" +
            slowText +
            ", 1, 1)) VIRTUAL;"
            "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, command TEXT);");
    return path;
}

} // namespace

// The application's sessions share one caller: a long database read must not
// hold up a login's identity-file calls behind it.
TEST(KestroProcessesService, AQuickCallIsAnsweredWhileALongReadRuns) {
    TemporaryDirectory home("wendar-home-");
    ScopedEnvironmentVariable homeVariable("HOME", home.path());
    const std::string database = endlessDatabase(home);
    PrivateSessionBus bus;
    KestroProcessesClient client;
    blockOn(client.ping());

    // The flag is shared by pointer so the task below can set it after this statement has ended.
    auto readAnswered = std::make_shared<bool>(false);
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // copies that stay valid while it is suspended.
    spawn([](KestroProcessesClient client, std::string path, std::shared_ptr<bool> answered) -> Task<void> {
        try {
            co_await client.getWebappDefinitions(path);
        } catch (const IpcError&) {
        }
        *answered = true;
    }(client, database, readAnswered));
    // Both calls are on their way in this order; the second is answered first.
    EXPECT_FALSE(blockOn(client.checkSSHFileExists("id_none")));
    // The read is still unanswered at this point, so the quick call was not queued behind it.
    EXPECT_FALSE(*readAnswered);
    // The task only resumes while the main loop runs; the read then has up to a minute to be
    // answered, by its result or its error.
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return *readAnswered; }, std::chrono::minutes(1)));
}

// A caller that leaves while its read runs does not stop the service from
// answering everybody else.
TEST(KestroProcessesService, ACallerThatLeavesDuringALongReadHoldsUpNobody) {
    TemporaryDirectory home("wendar-home-");
    ScopedEnvironmentVariable homeVariable("HOME", home.path());
    const std::string database = endlessDatabase(home);
    PrivateSessionBus bus;
    KestroProcessesClient client;
    blockOn(client.ping());
    // gdbus gives up after a second and leaves the bus, its read still running.
    ChildProcess::Result left = webappDefinitionsOfAnotherCaller(database, std::chrono::seconds(1));
    // A nonzero exit shows that the other caller really gave up and left before its read was
    // answered.
    EXPECT_NE(left.exitStatus, 0);
    // The pings and the SSH check come while the abandoned read may still be running in the
    // service.
    for (int i = 0; i < 3; ++i) {
        blockOn(client.ping());
    }
    EXPECT_FALSE(blockOn(client.checkSSHFileExists("id_none")));
}

namespace {

// The bytes of the files that process has open below folder (sqlite removes
// its temporary files from the folder as soon as it has opened them).
std::uint64_t openFileBytesBelow(pid_t pid, const std::string& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        // Link targets of files that were unlinked after opening still begin with the folder,
        // because /proc shows the old path with " (deleted)" appended.
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind(folder + "/", 0) != 0) {
            continue;
        }
        struct stat info;
        // stat on the fd entry follows it to the open file, so the size counts even after the file
        // has left the folder.
        if (::stat(entry.path().c_str(), &info) == 0) {
            total += std::uint64_t(info.st_size);
        }
    }
    return total;
}

} // namespace

// Whatever a database asks sqlite to compute, the service's memory and
// temporary files stay bounded, and another caller is answered meanwhile.
TEST(KestroProcessesService, AHostileDatabaseTakesBoundedMemoryAndTemporaryFiles) {
    TemporaryDirectory home("wendar-home-");
    ScopedEnvironmentVariable homeVariable("HOME", home.path());
    TemporaryDirectory temporary("wendar-sqlite-temp-");
    // SQLITE_TMPDIR is set before the bus starts, so the service's sqlite puts its temporary files
    // in this folder, where they can be measured.
    ScopedEnvironmentVariable temporaryVariable("SQLITE_TMPDIR", temporary.path());
    // Hex-encodes 500,000 zero bytes, which gives one megabyte of text for each row that computes
    // it.
    const std::string megabyte = "hex(zeroblob(500000))";
    const std::string commands =
        "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, command TEXT);";
    struct Case {
        const char* what;
        std::string sql;
    } cases[] = {
        {"a webapps view sorting 2,000 rows of 1 MB by random()",
         "CREATE VIEW webapps AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 2000) "
         "SELECT 'id' || i AS identifier, 'A' AS display_name, '' AS summary, '1' AS version, "
         "'a.tar' AS package_path, " +
             megabyte + " AS run_command, 0 AS updated_at FROM n ORDER BY random();" + commands},
        {"300 stored build commands of 1 MB computed and sorted",
         "CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, version TEXT, "
         "package_path TEXT, run_command TEXT, updated_at);"
         "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, "
         "command TEXT GENERATED ALWAYS AS (" +
             megabyte +
             ") VIRTUAL);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 300) "
             "INSERT INTO webapp_build_commands (webapp_identifier, command_index) SELECT 'a', 1000 - i FROM n;"},
    };
    const std::string good = home.file("good.db");
    ChildProcess::checkedOutput({"sqlite3", good}, {},
                                "CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, "
                                "version TEXT, package_path TEXT, run_command TEXT, updated_at);"
                                "INSERT INTO webapps VALUES ('good-app', 'A', '', '1', 'a.tar', 'r', 0);" +
                                    commands);
    PrivateSessionBus bus;
    KestroProcessesClient client;
    blockOn(client.ping());
    const pid_t service = bus.processOf(KestroProcessesProtocol::serviceName);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = home.file("hostile.db");
        ::unlink(path.c_str());
        ChildProcess::checkedOutput({"sqlite3", path}, {}, c.sql);

        std::atomic<bool> sampling{true};
        std::atomic<std::uint64_t> mostTemporaryBytes{0};
        // Samples every 10 ms and keeps the largest total seen. Only this thread writes the value,
        // so load-then-store needs no compare loop.
        std::thread sampler([&] {
            while (sampling) {
                mostTemporaryBytes = std::max<std::uint64_t>(mostTemporaryBytes, openFileBytesBelow(service, temporary.path()));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // Stays empty until the answer comes, then holds "read" on success or the error's
        // description.
        auto read = std::make_shared<std::optional<std::string>>();
        spawn([](KestroProcessesClient client, std::string path,
                 std::shared_ptr<std::optional<std::string>> read) -> Task<void> {
            try {
                co_await client.getWebappDefinitions(path);
                *read = "read";
            } catch (const IpcError& error) {
                *read = error.description();
            }
        }(client, path, read));

        // Another caller (a bus connection of its own) while the hostile read runs.
        ChildProcess::Result other = webappDefinitionsOfAnotherCaller(good, std::chrono::seconds(20));
        EXPECT_EQ(other.exitStatus, 0) << other.standardError;
        EXPECT_NE(other.standardOutput.find("good-app"), std::string::npos) << other.standardOutput;

        const bool answered = DispatchQueue::runMainUntil([&] { return read->has_value(); }, std::chrono::minutes(1));
        // Sampling stops only after the hostile read is answered or the wait has timed out, so the
        // peak covers the whole read.
        sampling = false;
        sampler.join();
        ASSERT_TRUE(answered) << "the hostile read was not answered";
        // Each hostile read must end in an error rather than complete.
        EXPECT_NE(read->value(), "read");
        EXPECT_LE(mostTemporaryBytes.load(), WebappRepositoryReader::maximumTemporaryBytes)
            << "temporary files of the service; the read ended with: " << read->value();
    }
    // VmHWM is the peak resident size in kilobytes over the service's whole life, so one check
    // after both cases covers both reads.
    EXPECT_LT(statusKilobytes(service, "VmHWM") * 1024, long(WebappRepositoryReader::serviceHeapLimit));
}

// Many callers read at once a database with a FIFO for its -wal: each read is
// answered, none keeps a descriptor of the service, and the threads that
// served them end when their callers leave.
TEST(KestroProcessesService, ReadsBesideAFifoKeepNothingOfTheService) {
    TemporaryDirectory home("wendar-home-");
    ScopedEnvironmentVariable homeVariable("HOME", home.path());
    const std::string path = home.file("webapps.db");
    ChildProcess::checkedOutput({"sqlite3", path}, {},
                                "PRAGMA journal_mode=WAL;"
                                "CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, "
                                "version TEXT, package_path TEXT, run_command TEXT, updated_at);");
    // A FIFO as the -wal file: opening a FIFO for reading without O_NONBLOCK waits for a writer,
    // and none ever comes here.
    ASSERT_EQ(mkfifo((path + "-wal").c_str(), 0600), 0);
    PrivateSessionBus bus;
    KestroProcessesClient client;
    blockOn(client.ping());
    const pid_t service = bus.processOf(KestroProcessesProtocol::serviceName);
    const std::size_t threadsBefore = ProcessList::threadCount(service);

    constexpr int callers = 30;
    auto answered = std::make_shared<int>(0);
    // Each caller gets a bus connection of its own, so the service sees 30 distinct callers.
    std::vector<ipc::GlibPtr<GDBusConnection>> connections;
    for (int i = 0; i < callers; ++i) {
        connections.push_back(ipc::SessionBus::connectionTo(bus.address().c_str()));
        // Calls made directly through GDBus with a G_MAXINT timeout, so no caller gives up on its
        // own.
        g_dbus_connection_call(
            connections.back().get(), KestroProcessesProtocol::serviceName, "/dev/zorvane/KestroProcesses",
            KestroProcessesProtocol::interface.interfaceName().c_str(),
            KestroProcessesProtocol::getWebappDefinitions.name().c_str(), g_variant_new("(s)", path.c_str()),
            nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // The user data is a heap copy of the shared counter, made for this one call; it
                // is released once the call is counted.
                auto* answered = static_cast<std::shared_ptr<int>*>(data);
                GError* error = nullptr;
                if (GVariant* reply =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
                    g_variant_unref(reply);
                } else {
                    g_error_free(error);
                }
                // Errors count as answers too: the test requires only that every call gets a
                // reply.
                ++**answered;
                delete answered;
            },
            new std::shared_ptr<int>(answered));
    }
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return *answered == callers; }, std::chrono::minutes(1)))
        << *answered << " of " << callers << " reads answered";
    // Any descriptor of the service still pointing below the home folder would be the database,
    // its FIFO or another file left open by a read.
    std::size_t descriptorsBelowHome = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(service) + "/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind(home.path() + "/", 0) == 0) {
            ++descriptorsBelowHome;
        }
    }
    EXPECT_EQ(descriptorsBelowHome, 0u);

    // Closing the connections is the callers leaving, which the service's read threads are
    // expected to follow.
    for (auto& connection : connections) {
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }
    // The thread count must drop below the count from before the reads plus half the callers,
    // which allows some threads to stay.
    EXPECT_TRUE(DispatchQueue::runMainUntil(
        [&] { return ProcessList::threadCount(service) < threadsBefore + callers / 2; },
        std::chrono::minutes(1)))
        << ProcessList::threadCount(service) << " threads, " << threadsBefore << " before the reads";
}
