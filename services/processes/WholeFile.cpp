#include "services/processes/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendar {

std::optional<ipc::Bytes> WholeFile::read(const std::string& path, int& errorNumber) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        errorNumber = errno;
        return std::nullopt;
    }
    ipc::Bytes bytes;
    std::uint8_t buffer[65536];
    while (true) {
        ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            errorNumber = errno;
            ::close(descriptor);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(descriptor);
    return bytes;
}

bool WholeFile::exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace wendar
