/*
 * Runs gdbus as a child process to call the processes service's webapp-definitions method,
 * building the object path and method name from the protocol definitions.
 */
#include "tests/support/WebappDefinitionsOfAnotherCaller.h"

#include "shared/KestroProcessesProtocol.h"

namespace wendar::test {

ChildProcess::Result webappDefinitionsOfAnotherCaller(const std::string& databasePath,
                                                      std::chrono::seconds timeout) {
    namespace Protocol = KestroProcessesProtocol;
    // gdbus takes its timeout in seconds; the method is named interface name, dot, method name.
    return ChildProcess::run(
        {"gdbus", "call", "--session", "--timeout", std::to_string(timeout.count()), "--dest",
         Protocol::serviceName, "--object-path", ipc::objectPathForService(Protocol::serviceName), "--method",
         Protocol::interface.interfaceName() + "." + Protocol::getWebappDefinitions.name(), databasePath});
}

} // namespace wendar::test
