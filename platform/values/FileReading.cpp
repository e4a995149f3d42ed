/*
 * Reads a file or a descriptor to its end into memory, reporting the errno of the first failure
 * instead of throwing.
 */
#include "platform/values/FileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendar {

FileReading readWholeFile(const std::string& path) {
    FileReading reading;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        reading.error = errno;
        reading.failedCall = "open";
        return reading;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        reading.error = errno;
    } else if (S_ISDIR(status.st_mode)) {
        // Set here so a folder is reported like any read failure, without reading from it.
        reading.error = EISDIR;
    } else {
        reading.error = readToEnd(descriptor, reading.bytes);
    }
    ::close(descriptor);
    if (reading.error != 0) {
        // Bytes are dropped on any failure, so a partial file is never returned; an fstat failure
        // also reports "read".
        reading.bytes.clear();
        reading.failedCall = "read";
    }
    return reading;
}

int readToEnd(int descriptor, Bytes& bytes, std::uint64_t maximumBytes) {
    std::uint8_t buffer[65536];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (count == 0) {
            return 0;
        }
        total += std::uint64_t(count);
        if (total > maximumBytes) {
            // Checked before appending, so one call never adds more than maximumBytes; chunks
            // appended earlier stay in bytes.
            return EFBIG;
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
}

} // namespace wendar
