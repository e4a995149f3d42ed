#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace wendar::test {

class ChildProcess;
class ScopedEnvironmentVariable;
class TemporaryDirectory;

// A private dbus-daemon session bus. Services are activated from
// serviceDirectory only (never from the machine's own folders); the activated
// services inherit the test's environment and write their output, together
// with the daemon's messages, to log(). While the bus lives,
// DBUS_SESSION_BUS_ADDRESS points at it; the old value comes back afterwards.
// The destructor stops the daemon and every service it started.
//
// GLib caches the session bus connection of g_bus_get() for the whole process
// and by default exits the process when that bus goes away: code under test
// should connect with g_dbus_connection_new_for_address_sync(address(), ...) or
// turn exit-on-close off.
class PrivateSessionBus {
public:
    // everyUser lets processes of other users connect too, for tests of a
    // service's own check of its callers.
    enum class Callers { sameUser, everyUser };

    explicit PrivateSessionBus(std::string serviceDirectory = defaultServiceDirectory(),
                               Callers callers = Callers::sameUser);
    ~PrivateSessionBus();

    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }
    const std::string& serviceDirectory() const { return serviceDirectory_; }
    // What the daemon and the activated services wrote so far.
    std::string log() const;
    // The process that owns busName on this bus (a service it started).
    pid_t processOf(const std::string& busName) const;

    // $WENDAR_BUILD_DIR/dbus-services; without that variable, the
    // "dbus-services" folder of the build tree that holds the test executable
    // (<build>/tests/<test>).
    static std::string defaultServiceDirectory();

private:
    std::string serviceDirectory_;
    std::unique_ptr<TemporaryDirectory> folder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string logPath_;
    std::string address_;
    std::unique_ptr<ScopedEnvironmentVariable> addressVariable_;
};

} // namespace wendar::test
