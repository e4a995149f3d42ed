#pragma once

#include "platform/ipc/IpcError.h"
#include "platform/ipc/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace wendar {

// CheckBackendsPathExists and ReadBackendPackage: files below the backends
// folder of the local backend repository, named by a relative path that must
// stay inside it. Blocking file reads: call them on a queue of their own.
class BackendFiles {
public:
    // "<home from the password database>/Library/dev.zorvane.Wendar/backends",
    // or nullopt without one.
    static std::optional<std::string> backendsDirectory();

    // Not empty, not beginning with "/" or "..", no "/../", not ending "/..".
    static bool isValidBackendRelativePath(std::string_view relativePath);

    // The folder joined with the path, "." dropped and ".." resolved on the
    // text (links are not followed); nullopt when that leaves the folder.
    static std::optional<std::string> resolvedPath(const std::string& backendsDirectory,
                                                   const std::string& relativePath);

    // false for a refused path, without a backends folder, or when nothing is there.
    static bool checkBackendsPathExists(const std::string& relativePath,
                                        const std::optional<std::string>& backendsDirectory);
    // A descriptor of the package file, opened for reading: a package of any size
    // crosses the bus as a descriptor, never as its bytes (the bus refuses large
    // arrays). Throws ipc::IpcError of the domain "KestroProcesses", codes 1-4.
    static ipc::FileHandle readBackendPackage(const std::string& relativePath,
                                              const std::optional<std::string>& backendsDirectory);
};

} // namespace wendar
