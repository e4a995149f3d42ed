#pragma once

#include <string>

namespace wendar::test {

// The next line (without its newline) from a blocking descriptor, one byte at
// a time so nothing after it is consumed. Throws std::runtime_error at end of
// file or when nothing arrives for a minute: the peer is stuck, not slow.
std::string readLineFrom(int fd);

} // namespace wendar::test
