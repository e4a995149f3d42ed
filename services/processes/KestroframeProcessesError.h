#pragma once

#include "shared/ServiceError.h"

namespace wendar {

inline constexpr char kestroframeProcessesErrorDomain[] = "KestroframeProcesses";

// The errors of the content framework's half of the processes service; the
// bundle download's own codes come from error().
using KestroframeProcessesError = ServiceError<kestroframeProcessesErrorDomain>;

} // namespace wendar
