#pragma once

#include "platform/dispatch/Task.h"
#include "platform/ipc/InterfaceDeclaration.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/Value.h"

#include <chrono>
#include <optional>
#include <string>

namespace wendar::ipc {

// The caller's side of one service interface on the session bus: the bus name
// (the service's name), the object path derived from it and the interface.
// A call starts the service through bus activation when it is not running.
//
// Calls may be made from any thread; their results are delivered on the main
// queue (the awaiting coroutine resumes there). Every call resumes its caller
// exactly once: with the reply's values, with the service's IpcError, or with
// an IpcError of the bus when the service is missing, cannot be started, ends
// before it answers, or the bus itself is gone.
class RemoteService {
public:
    RemoteService(std::string serviceName, const InterfaceDeclaration& interface);

    const std::string& serviceName() const { return serviceName_; }

    // No limit unless timeout is given: some methods take as long as the tool
    // they run, and D-Bus's default of 25 seconds must not cut them off.
    // Throws IpcError (through the awaiting coroutine). method must outlive
    // the call: declarations are constants of the program's lifetime. This
    // object must live until the task is awaited (the task starts then).
    Task<Values> call(const MethodDeclaration& method, Values arguments,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    // Sends the call and ignores its answer and any failure.
    void send(const MethodDeclaration& method, Values arguments) const;

private:
    std::string serviceName_;
    std::string objectPath_;
    std::string interfaceName_;
};

} // namespace wendar::ipc
