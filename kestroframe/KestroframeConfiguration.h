#pragma once

#include <string>

namespace wendar {

// Where the content framework reaches the processes service. The application
// sets the name once at launch, before any other call into the framework.
//
// Main queue only.
class KestroframeConfiguration {
public:
    static std::string processesXPCServiceName;

    // Prepares the framework's own service connections. This stand-in hosts no
    // framework content, so it has none to prepare.
    static void warmupXPCConnections();
};

} // namespace wendar
