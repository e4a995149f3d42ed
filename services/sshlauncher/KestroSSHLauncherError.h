#pragma once

#include "shared/ServiceError.h"

namespace wendar {

inline constexpr char kestroSSHLauncherErrorDomain[] = "KestroSSHLauncher";

// The launcher's errors.
using KestroSSHLauncherError = ServiceError<kestroSSHLauncherErrorDomain>;

} // namespace wendar
