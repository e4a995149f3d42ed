#pragma once

#include "shared/ServiceError.h"

namespace wendar {

inline constexpr char kestroProcessesErrorDomain[] = "KestroProcesses";

// The processes service's errors; its methods' own codes come from error().
using KestroProcessesError = ServiceError<kestroProcessesErrorDomain>;

} // namespace wendar
