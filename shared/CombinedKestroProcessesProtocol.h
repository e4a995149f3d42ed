#pragma once

// What the processes service exports: both of its interfaces on one object, so
// a caller may use either.

#include "shared/KestroProcessesProtocol.h"
#include "shared/KestroframeProcessesProtocol.h"

namespace wendar::CombinedKestroProcessesProtocol {

inline const ipc::ServiceDeclaration service{
    KestroProcessesProtocol::serviceName,
    {&KestroProcessesProtocol::interface, &KestroframeProcessesProtocol::interface}};

} // namespace wendar::CombinedKestroProcessesProtocol
