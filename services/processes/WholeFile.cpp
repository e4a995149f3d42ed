/*
 * Reads files whole, running every check on the opened descriptor rather than on the path, so the
 * type, owner and size tested are those of the file actually read. openRegularFile opens without
 * blocking and refuses anything but a regular file and, when asked, a file of another owner; read
 * adds a size limit before reading and passes the same limit on to the read itself. exists and
 * isSymbolicLink are plain stat and lstat checks.
 */
#include "services/processes/WholeFile.h"

#include "platform/ipc/FileHandle.h"
#include "platform/values/FileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>

namespace wendar {

std::optional<ipc::FileHandle> WholeFile::openRegularFile(const std::string& path, std::string& failure,
                                                          std::optional<uid_t> requiredOwner) {
    // Without blocking, so that a FIFO cannot hold the call; regular files ignore the flag.
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened < 0) {
        failure = g_strerror(errno);
        return std::nullopt;
    }
    // The descriptor is adopted at once, so every early return closes it.
    ipc::FileHandle descriptor = ipc::FileHandle::adopt(opened);
    struct stat info {};
    if (::fstat(descriptor.fileDescriptor(), &info) != 0) {
        failure = g_strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) {
        failure = g_strerror(EISDIR);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        failure = "Not a regular file";
        return std::nullopt;
    }
    // open follows links, so the owner checked is that of the file reached, not of the link.
    if (requiredOwner && info.st_uid != *requiredOwner) {
        failure = "Not a file of this user";
        return std::nullopt;
    }
    // Whoever reads it next reads the ordinary, blocking way.
    ::fcntl(descriptor.fileDescriptor(), F_SETFL, O_RDONLY);
    return descriptor;
}

std::optional<ipc::Bytes> WholeFile::read(const std::string& path, std::uint64_t maximumBytes, std::string& failure,
                                          std::optional<uid_t> requiredOwner) {
    const std::optional<ipc::FileHandle> descriptor = openRegularFile(path, failure, requiredOwner);
    if (!descriptor) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(descriptor->fileDescriptor(), &info) != 0) {
        failure = g_strerror(errno);
        return std::nullopt;
    }
    // The size is checked before anything is reserved, so a file larger than the limit allocates
    // nothing.
    if (std::uint64_t(info.st_size) > maximumBytes) {
        failure = g_strerror(EFBIG);
        return std::nullopt;
    }
    ipc::Bytes bytes;
    bytes.reserve(size_t(info.st_size));
    if (const int error = readToEnd(descriptor->fileDescriptor(), bytes, maximumBytes)) {
        failure = g_strerror(error);
        return std::nullopt;
    }
    return bytes;
}

// stat follows links, so a link whose target is missing gives false.
bool WholeFile::exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// lstat does not follow the link, so this tells whether the path itself is a symbolic link.
bool WholeFile::isSymbolicLink(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

} // namespace wendar
