#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <string>

namespace wendar::test {

// Asks the processes service of the session bus for the webapp definitions of
// the repository database at databasePath as another caller does: gdbus, on a
// bus connection of its own, waiting for the answer at most timeout. Its output
// is the answer as gdbus prints it.
ChildProcess::Result webappDefinitionsOfAnotherCaller(const std::string& databasePath,
                                                      std::chrono::seconds timeout);

} // namespace wendar::test
