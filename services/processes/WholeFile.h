#pragma once

#include "platform/ipc/Value.h"

#include <optional>
#include <string>

namespace wendar {

// The file reads of the processes service's file methods.
class WholeFile {
public:
    // Every byte of the file, or nullopt with the error number of the call
    // that failed (a folder fails in read with EISDIR).
    static std::optional<ipc::Bytes> read(const std::string& path, int& errorNumber);
    // Something is at path; a link counts when its target exists.
    static bool exists(const std::string& path);
};

} // namespace wendar
