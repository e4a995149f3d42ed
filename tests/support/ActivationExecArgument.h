#pragma once

#include <string>

namespace wendar::test {

// One argument of the Exec= line of a D-Bus activation file that a test writes,
// as the bus reads it whatever the argument holds (a path with a space, a
// quote): in double quotes, with the characters still special inside them
// (" ` $ \) escaped by a backslash, and each backslash written twice, as the
// bus reads the value as a string before it splits it into words. The build's
// own activation files are written the same way (cmake/WendarExecLine.cmake).
std::string activationExecArgument(const std::string& argument);

} // namespace wendar::test
