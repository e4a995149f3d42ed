#pragma once

#include "platform/dispatch/Task.h"
#include "platform/ipc/GlibPtr.h"

namespace wendar::ipc {

// The process's connection to the user's session bus, made on first use and
// made again when the bus it led to has gone or DBUS_SESSION_BUS_ADDRESS now
// names another bus (tests start one private bus after the other). It is our
// own connection, not GIO's shared singleton, so closing it never exits the
// process. Thread-safe.
class SessionBus {
public:
    // A new reference to the live connection, made without blocking: the
    // awaiting coroutine resumes on the main queue once the bus has answered.
    // Throws IpcError when no session bus can be reached. The application's way.
    static Task<GlibPtr<GDBusConnection>> connect();

    // The same, blocking until the bus has answered when no connection is live
    // yet: for the services' own processes, which have no window to keep drawing.
    static GlibPtr<GDBusConnection> connection();

    // A new connection of our own to the message bus at the D-Bus address;
    // throws IpcError when it cannot be reached.
    static GlibPtr<GDBusConnection> connectionTo(const char* address);
};

} // namespace wendar::ipc
