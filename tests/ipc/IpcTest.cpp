// The IPC layer against a real private bus: a test service activated by name,
// values and descriptors in both directions, error objects, callers that lose
// their service or their bus, and the check of the caller's user.

#include "platform/dispatch/Task.h"
#include "platform/ipc/RemoteService.h"
#include "tests/ipc/IpcTestProtocol.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ScopedLocale.h"
#include "tests/support/TemporaryDirectory.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

using namespace wendar;
using namespace wendar::test;
using ipc::IpcError;
using ipc::Value;
using ipc::Values;

namespace {

const std::string testServices = WENDAR_IPC_TEST_SERVICES;

// What became of one call: how often it resumed its caller, and with what.
struct Outcome {
    int resumptions = 0;
    std::optional<Values> values;
    std::optional<IpcError> error;
};

// Starts the call; its outcome is filled in when it resumes.
std::shared_ptr<Outcome> startCall(Task<Values> call) {
    auto outcome = std::make_shared<Outcome>();
    spawn([](Task<Values> call, std::shared_ptr<Outcome> out) -> Task<void> {
        try {
            out->values = co_await std::move(call);
        } catch (const IpcError& error) {
            out->error = error;
        }
        ++out->resumptions;
    }(std::move(call), outcome));
    return outcome;
}

// Starts the call and runs the main loop until it has resumed, then a little
// longer, so that a second resumption would be seen.
Outcome await(const ipc::RemoteService& service, const ipc::MethodDeclaration& method, Values arguments = {},
              std::optional<std::chrono::milliseconds> timeout = std::nullopt,
              const std::function<void()>& whileWaiting = {}) {
    auto outcome = startCall(service.call(method, std::move(arguments), timeout));
    if (whileWaiting) {
        DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(300));
        whileWaiting();
    }
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return outcome->resumptions > 0; }, std::chrono::seconds(30)));
    DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(outcome->resumptions, 1);
    return *outcome;
}

std::string readAll(int descriptor) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(descriptor, buffer, sizeof buffer)) > 0) {
        text.append(buffer, size_t(n));
    }
    return text;
}

class IpcTest : public ::testing::Test {
protected:
    std::unique_ptr<PrivateSessionBus> bus = std::make_unique<PrivateSessionBus>(testServices);
    ipc::RemoteService service{IpcTestProtocol::serviceName, IpcTestProtocol::interface};
};

// The service and its callers each make a method's name from its selector.
void expectMethodNames() {
    struct Case {
        const char* selector;
        const char* name;
    } cases[] = {
        {"pingWith:", "Ping"},
        {"getSSHConfigWithHost:with:", "GetSSHConfig"},
        {"launchKestroSSHWithSshAgentSocketPath:with:", "LaunchKestroSSH"},
        {"getWebappDefinitionsWithDatabasePath:with:", "GetWebappDefinitions"},
        {"ensureKestroContentExitsWithInstanceId:timeout:with:", "EnsureKestroContentExits"},
        {"installKestroframeDevKitWith:", "InstallKestroframeDevKit"},
        {"status", "Status"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipc::dbusMethodName(c.selector), c.name) << c.selector;
    }
}

} // namespace

TEST(IpcNaming, MethodNamesAndObjectPaths) {
    expectMethodNames();
    EXPECT_EQ(ipc::objectPathForService("dev.zorvane.KestroProcesses"), "/dev/zorvane/KestroProcesses");
    EXPECT_EQ((ipc::InterfaceDeclaration{"KestroProcessesProtocol", {}}.interfaceName()),
              "dev.zorvane.KestroProcessesProtocol");
}

// The application runs in the user's locale, a service in none. In Turkish the
// C library leaves "i" as it is (its capital, İ, fits no byte); the names must
// still agree.
TEST(IpcNaming, MethodNamesAreTheSameInATurkishLocale) {
    ScopedLocale turkish(turkishLocale);
    if (!turkish.active()) {
        GTEST_SKIP() << turkishLocaleMissing;
    }
    expectMethodNames();
}

TEST(IpcErrorCoding, EncodedMessagesDecodeToTheSameError) {
    const IpcError cases[] = {
        {"KestroProcesses", -2, "Missing required SSH config fields"},
        {"KestroProcesses", 255, "ssh: Could not resolve hostname x\nsecond line\n"},
        {"KestroSSHLauncher", 1, "Executable missing: KestroSSH"},
        {"KestroProcesses", std::int64_t(-2147483648LL), ""},
        {"g-io-error-quark", 9000000000LL, "text: with\ncolons: 12\n\n"},
    };
    for (const auto& error : cases) {
        EXPECT_EQ(IpcError::decodeMessage(error.encodedMessage()), error) << error.description();
    }
    for (const char* foreign : {"", "plain text", "Domain\nnot a number\ntext", "Domain\n12"}) {
        EXPECT_EQ(IpcError::decodeMessage(foreign), std::nullopt) << foreign;
    }
}

TEST_F(IpcTest, ValuesTravelBothWaysUnchanged) {
    ipc::Dictionary dictionary{{"hostname", "devbox"},
                               {"port", std::int32_t(2222)},
                               {"identityFiles", std::vector<std::string>{"/h/.ssh/a", "/h/.ssh/a"}},
                               {"empty", ipc::Array{}},
                               {"existingIdentityFile", Value()},
                               {"nested", ipc::Dictionary{{"flag", true}, {"wide", std::int64_t(1) << 40}}},
                               {"addedAt", 1700000000.25},
                               {"bytes", ipc::Bytes{0, 255, 10}}};
    Values arguments{"text with ünïcode\n",  std::int32_t(-7), true, ipc::Bytes{0, 1, 2, 0},
                     std::string("present"), dictionary,       std::vector<std::string>{"a", "", "b"},
                     std::int64_t(-1) << 40};
    Outcome outcome = await(service, IpcTestProtocol::echo, arguments);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(*outcome.values, arguments);

    arguments[4] = Value();
    outcome = await(service, IpcTestProtocol::echo, arguments);
    ASSERT_TRUE(outcome.values);
    EXPECT_TRUE(outcome.values->at(4).isNull());
}

TEST_F(IpcTest, DescriptorsTravelInRepliesAndArguments) {
    Outcome outcome = await(service, IpcTestProtocol::openPipe, {"through a pipe"});
    ASSERT_TRUE(outcome.values) << outcome.error->description();
    ipc::FileHandle handle = outcome.values->at(0).asFileHandle();
    ASSERT_GE(handle.fileDescriptor(), 0);
    EXPECT_EQ(readAll(handle.fileDescriptor()), "through a pipe");

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(write(ends[1], "sent along", 10), 10);
    close(ends[1]);
    outcome = await(service, IpcTestProtocol::readDescriptor, {ipc::FileHandle::adopt(ends[0])});
    ASSERT_TRUE(outcome.values) << outcome.error->description();
    EXPECT_EQ(outcome.values->at(0).asString(), "sent along");
}

TEST_F(IpcTest, ServiceErrorsArriveWithDomainCodeAndExactText) {
    const IpcError cases[] = {
        {"KestroProcesses", -2, "Missing required SSH config fields"},
        {"KestroProcesses", 255, "/home/u/.ssh/config: line 1: Bad configuration option: x\n"},
        {"KestroSSHLauncher", -2147483648LL, "POSIX error in posix_spawn KestroSSH: -2147483648"},
    };
    for (const auto& expected : cases) {
        Outcome outcome = await(service, IpcTestProtocol::fail,
                                {expected.domain(), expected.code(), expected.description()});
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(*outcome.error, expected);
    }
}

TEST_F(IpcTest, EachCallerHasItsOwnObject) {
    EXPECT_EQ(await(service, IpcTestProtocol::callCount).values->at(0).asInt32(), 1);
    EXPECT_EQ(await(service, IpcTestProtocol::callCount).values->at(0).asInt32(), 2);
    // gdbus is another caller, so it starts counting anew.
    std::string output = ChildProcess::checkedOutput(
        {"gdbus", "call", "--session", "--dest", IpcTestProtocol::serviceName, "--object-path",
         IpcTestProtocol::service.objectPath(), "--method",
         IpcTestProtocol::interface.interfaceName() + "." + IpcTestProtocol::callCount.name()});
    EXPECT_EQ(output, "(1,)\n");
}

TEST_F(IpcTest, UnansweredAndMistypedRepliesBecomeErrors) {
    Outcome outcome = await(service, IpcTestProtocol::forget);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(IpcError::Failure::noAnswer)) << outcome.error->description();

    outcome = await(service, IpcTestProtocol::badReply);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(IpcError::Failure::unexpectedValue)) << outcome.error->description();

    outcome = await(service, IpcTestProtocol::answerLater, {std::int64_t(50)});
    EXPECT_TRUE(outcome.values);
}

TEST_F(IpcTest, ExplicitTimeoutEndsTheWait) {
    Outcome outcome =
        await(service, IpcTestProtocol::answerLater, {std::int64_t(5000)}, std::chrono::milliseconds(100));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), "g-io-error-quark");
    EXPECT_EQ(outcome.error->code(), G_IO_ERROR_TIMED_OUT) << outcome.error->description();
}

TEST_F(IpcTest, MissingServiceResumesOnceWithAnError) {
    ipc::RemoteService missing("dev.zorvane.NoSuchService", IpcTestProtocol::interface);
    Outcome outcome = await(missing, IpcTestProtocol::ping);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), "org.freedesktop.DBus.Error.ServiceUnknown");

    ipc::RemoteService broken("dev.zorvane.IpcBroken", IpcTestProtocol::interface);
    outcome = await(broken, IpcTestProtocol::ping);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain().rfind("org.freedesktop.DBus.Error.Spawn", 0), 0u) << outcome.error->domain();
}

TEST_F(IpcTest, ServiceThatDiesMidCallResumesOnceWithAnError) {
    Outcome outcome = await(service, IpcTestProtocol::crash);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), "org.freedesktop.DBus.Error.NoReply") << outcome.error->description();
    // The next call starts the service again.
    EXPECT_TRUE(await(service, IpcTestProtocol::ping).values);
}

TEST_F(IpcTest, BusThatGoesAwayMidCallResumesOnceWithAnError) {
    Outcome outcome = await(service, IpcTestProtocol::answerLater, {std::int64_t(600000)}, std::nullopt,
                            [this] { bus.reset(); });
    ASSERT_TRUE(outcome.error);

    // With no bus at all, a call fails at once.
    ScopedEnvironmentVariable noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    outcome = await(service, IpcTestProtocol::ping);
    ASSERT_TRUE(outcome.error);
}

// The connection to the bus is made without blocking the main queue: against a
// bus that accepts the connection but never answers its greeting, work queued
// after the call runs while the bus still holds the connection; once the bus
// hangs up, the call resumes once with an error.
TEST(IpcSessionBus, ConnectingNeverHoldsUpTheMainQueue) {
    TemporaryDirectory folder("wendar-ipc-mute-bus-");
    const std::string socketPath = folder.file("bus");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    std::mutex mutex;
    std::condition_variable released;
    bool mainQueueRan = false;
    std::atomic<bool> hungUp{false};
    // Holds the connection until the main queue has run the marker below; the
    // bound only ends the wait when the connect blocks the main queue.
    std::thread mute([&] {
        int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(10), [&] { return mainQueueRan; });
        hungUp = true;
        if (peer >= 0) {
            close(peer);
        }
    });

    ScopedEnvironmentVariable muteBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath);
    ipc::RemoteService service{IpcTestProtocol::serviceName, IpcTestProtocol::interface};
    auto outcome = startCall(service.call(IpcTestProtocol::ping, {}));
    bool ranWhileTheBusHeldTheConnection = false;
    DispatchQueue::main().async([&] {
        ranWhileTheBusHeldTheConnection = !hungUp;
        std::lock_guard lock(mutex);
        mainQueueRan = true;
        released.notify_all();
    });

    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return outcome->resumptions > 0; }, std::chrono::seconds(30)));
    DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(200));
    mute.join();
    close(listener);
    EXPECT_TRUE(ranWhileTheBusHeldTheConnection);
    EXPECT_EQ(outcome->resumptions, 1);
    EXPECT_TRUE(outcome->error);
    EXPECT_FALSE(outcome->values);
}

// A bus that lets every user connect, so that a caller of another user can
// reach the service at all; the service must refuse it by itself.
TEST(IpcAccess, CallersOfAnotherUserAreRefused) {
    TemporaryDirectory folder("wendar-ipc-bus-");
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    std::string config = folder.file("bus.conf");
    std::ofstream(config) << "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << folder.path() << "</listen>\n"
                          << "  <auth>EXTERNAL</auth>\n"
                             "  <servicedir>"
                          << testServices << "</servicedir>\n"
                          << "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    ChildProcess daemon({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address"});
    std::optional<std::string> address = daemon.readLine();
    ASSERT_TRUE(address);

    std::vector<std::string> call{"gdbus",
                                  "call",
                                  "--address",
                                  *address,
                                  "--dest",
                                  IpcTestProtocol::serviceName,
                                  "--object-path",
                                  IpcTestProtocol::service.objectPath(),
                                  "--method",
                                  IpcTestProtocol::interface.interfaceName() + "." + IpcTestProtocol::ping.name()};
    ChildProcess::Result own = ChildProcess::run(call);
    EXPECT_EQ(own.exitStatus, 0) << own.standardError;

    std::vector<std::string> asNobody{"runuser", "-u", "nobody", "--"};
    asNobody.insert(asNobody.end(), call.begin(), call.end());
    ChildProcess::Result other = ChildProcess::run(asNobody);
    EXPECT_NE(other.exitStatus, 0);
    EXPECT_NE(other.standardError.find(IpcError::failure(IpcError::Failure::accessDenied).encodedMessage()),
              std::string::npos)
        << other.standardError;
}

namespace {

bool serviceIsOnTheBus() {
    std::string output = ChildProcess::checkedOutput(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.NameHasOwner", IpcTestProtocol::serviceName});
    return output == "(true,)\n";
}

} // namespace

// A service with an idle time ends once its last caller has left the bus for
// that long, and stays while a caller is there; the next call starts it again.
TEST(IpcIdleService, EndsWhenItsCallersHaveGone) {
    ScopedEnvironmentVariable idle("WENDAR_IPC_TEST_IDLE_MS", "300");
    PrivateSessionBus bus(testServices);
    std::vector<std::string> ping{"gdbus", "call", "--session", "--dest", IpcTestProtocol::serviceName,
                                  "--object-path", IpcTestProtocol::service.objectPath(), "--method",
                                  IpcTestProtocol::interface.interfaceName() + "." + IpcTestProtocol::ping.name()};
    // gdbus leaves the bus as soon as it has its answer.
    ChildProcess::checkedOutput(ping);
    EXPECT_TRUE(DispatchQueue::runMainUntil([] { return !serviceIsOnTheBus(); }, std::chrono::seconds(60)));

    // This process stays on the bus: the service stays too.
    ipc::RemoteService service{IpcTestProtocol::serviceName, IpcTestProtocol::interface};
    EXPECT_TRUE(await(service, IpcTestProtocol::ping).values);
    DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_TRUE(serviceIsOnTheBus());
    EXPECT_EQ(await(service, IpcTestProtocol::callCount).values->at(0).asInt32(), 2);
}
