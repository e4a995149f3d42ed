/*
 * Reads one line a byte at a time, waiting up to 60 seconds for each byte.
 */
#include "tests/support/SocketLines.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace wendar::test {

std::string readLineFrom(int fd) {
    std::string line;
    char c;
    while (true) {
        pollfd watch{fd, POLLIN, 0};
        // A timeout, an error or end of file (read returns 0) throws.
        if (poll(&watch, 1, 60000) != 1 || read(fd, &c, 1) != 1) {
            throw std::runtime_error("no line from the peer");
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

} // namespace wendar::test
