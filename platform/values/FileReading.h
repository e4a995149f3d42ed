#pragma once

#include "platform/values/Base64.h"

#include <cstdint>
#include <limits>
#include <string>

namespace wendar {

// What reading a whole file gave: its bytes, or the error number and the call
// that failed.
struct FileReading {
    Bytes bytes;
    // 0 when every byte was read.
    int error = 0;
    // "open" or "read" when error is not 0; a folder fails to read with EISDIR.
    const char* failedCall = "";
};

// Reads every byte of the file at path through one descriptor. Blocks; any thread.
FileReading readWholeFile(const std::string& path);

// Appends what the descriptor gives until its end to bytes; the error number of
// the failure, or 0. More than maximumBytes in all fails with EFBIG, so that a
// file that grows while it is read stays bound by its limit.
int readToEnd(int descriptor, Bytes& bytes, std::uint64_t maximumBytes = std::numeric_limits<std::uint64_t>::max());

} // namespace wendar
