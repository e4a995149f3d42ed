/*
 * Writes an owner-only file by filling a temporary beside it and renaming it over the target, and
 * makes owner-only folders. Each returns a message naming the call and path on failure, none on
 * success.
 */
#include "platform/values/PrivateFileWriting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace wendar {

namespace {

std::string failureText(const std::string& call, const std::string& path, int error) {
    return call + " " + path + ": " + std::strerror(error);
}

} // namespace

std::optional<std::string> writePrivateFileAtomically(const std::string& path,
                                                      const std::vector<std::uint8_t>& bytes) {
    std::string temporary = path + ".XXXXXX";
    // mkostemp makes the file with mode 0600 before any byte is in it.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return failureText("create", temporary, errno);
    }
    std::optional<std::string> failure;
    size_t written = 0;
    // A partial write resumes where it stopped; EINTR retries.
    while (!failure && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno != EINTR) {
            failure = failureText("write", temporary, errno);
        } else if (n > 0) {
            written += size_t(n);
        }
    }
    // Synced before the rename so the name never points to contents not yet on disk.
    if (!failure && ::fsync(fd) != 0) {
        failure = failureText("sync", temporary, errno);
    }
    // Closed whatever happened; a close error counts only when nothing failed before.
    if (::close(fd) != 0 && !failure) {
        failure = failureText("close", temporary, errno);
    }
    if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) {
        failure = failureText("rename", path, errno);
    }
    if (failure) {
        ::unlink(temporary.c_str());
    }
    return failure;
}

std::optional<std::string> createPrivateFolder(const std::string& path) {
    std::filesystem::path built;
    for (const auto& component : std::filesystem::path(path)) {
        built /= component;
        // EEXIST passes, so existing ancestors, "/" among them, stay unchanged.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            return failureText("create folder", built.string(), errno);
        }
    }
    struct stat status {};
    // Catches a last component that exists but is not a folder.
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return "create folder " + path + ": not a folder";
    }
    return std::nullopt;
}

} // namespace wendar
