#pragma once

#include "platform/ipc/Value.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

// The file reads of the processes service's file methods.
class WholeFile {
public:
    // Every byte of a regular file of at most maximumBytes, or nullopt with the reason
    // ("Is a directory", "Not a regular file", "File too large", or the text of the
    // call that failed). Devices, pipes and sockets are never read: a name that leads
    // to /dev/zero must not fill the service's memory. With requiredOwner, a file of
    // another user is refused too.
    static std::optional<ipc::Bytes> read(const std::string& path, std::uint64_t maximumBytes, std::string& failure,
                                          std::optional<uid_t> requiredOwner = std::nullopt);
    // A descriptor to read a regular file from, or nullopt with the reason, as read()
    // gives it (no size limit: the reader sets its own).
    static std::optional<ipc::FileHandle> openRegularFile(const std::string& path, std::string& failure,
                                                          std::optional<uid_t> requiredOwner = std::nullopt);
    // Something is at path; a link counts when its target exists.
    static bool exists(const std::string& path);
    // Whether path itself is a symbolic link.
    static bool isSymbolicLink(const std::string& path);
};

} // namespace wendar
