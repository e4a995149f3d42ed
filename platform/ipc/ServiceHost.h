#pragma once

#include "platform/ipc/InterfaceDeclaration.h"
#include "platform/ipc/Reply.h"
#include "platform/ipc/Value.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendar::ipc {

// The object that serves one caller (one connection to the bus, known by its
// unique bus name). A service makes one per caller, so state that belongs to a
// caller lives as long as that caller stays on the bus.
class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // Called on the service's main thread (the default main context), for
    // this caller's calls in the order they arrived. The handler answers the
    // reply now or later, from any thread; an IpcError thrown out of it is the
    // answer. A handler that blocks delays every caller: blocking work belongs
    // on a queue of the object's own.
    virtual void handleCall(const MethodDeclaration& method, Values arguments, Reply reply) = 0;
};

struct Peer {
    std::string uniqueName;
    uid_t uid = 0;
    // The process on the other end of the connection, as the bus tells it; 0
    // when the bus cannot tell. One process may hold several connections.
    pid_t processId = 0;
};

// Runs a service: connects to the session bus (the bus that started the
// process, when it was activated), exports one object at the declaration's
// object path with its interfaces, owns the well-known name and runs the main
// loop until the bus goes away, or, with an idle time, until no caller has been
// on the bus for that long (the bus starts the service again on the next call).
//
// Every call is checked first: only a caller that runs as the service's own
// user (its uid as the bus reports it) reaches an ExportedObject; any other
// gets IpcError(accessDenied).
class ServiceHost {
public:
    using ObjectFactory = std::function<std::shared_ptr<ExportedObject>(const Peer& peer)>;

    // The time a service waits without callers before it exits.
    static constexpr std::chrono::milliseconds defaultIdleTime = std::chrono::seconds(60);

    // idleTime: none to run until the bus goes away.
    ServiceHost(ServiceDeclaration declaration, ObjectFactory factory,
                std::optional<std::chrono::milliseconds> idleTime = std::nullopt);
    ~ServiceHost();

    // For a service whose own work goes on without a caller (connections it
    // serves): how long that work has been idle, zero while it goes on.
    // Called on the main thread. With it, the service ends only once both
    // its callers and its work have been gone for the idle time. Set before
    // run().
    using WorkIdleTime = std::function<std::chrono::milliseconds()>;
    void setWorkIdleTime(WorkIdleTime workIdleTime);
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Returns the process's exit status: 0 when the bus went away or the
    // service was idle for its idle time, 1 when the
    // bus could not be reached or the name could not be owned (the reason is
    // written to standard error).
    int run();
    // Ends run() from the main thread.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace wendar::ipc
