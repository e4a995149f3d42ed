#pragma once

#include <string>

namespace wendar {

// The folder of the running executable. The services find their helper
// executables (KestroSSH, KestroContent) beside their own; "." when the
// kernel does not say.
std::string executableFolder();

} // namespace wendar
