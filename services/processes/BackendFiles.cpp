/*
 * Finds and opens files below the backends folder for callers that name them by a relative path. A
 * request passes up to three checks in order. First a text filter on the relative path, then a
 * lexical resolution that must stay under the folder. Then, for a path that WholeFile::exists
 * reports, its real target with links followed must also stay under the real folder.
 * readBackendPackage throws codes 1 to 4 in the order these steps run.
 */
#include "services/processes/BackendFiles.h"

#include "platform/values/HomeFolder.h"
#include "platform/values/RealPath.h"
#include "services/processes/KestroProcessesError.h"
#include "services/processes/WholeFile.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace wendar {

namespace {

// Rebuilds the path on the text alone: empty and "." components go, ".." drops the previous
// component and is ignored at the root, and the result is always absolute. Example: "a/./b/../c"
// gives "/a/c", while an empty path or "/.." gives "/". The loop runs while start <= size, so the
// component after the last slash is also taken.
std::string standardized(const std::string& path) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string component = path.substr(start, end - start);
        if (component == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    std::string result;
    for (const auto& component : components) {
        result += "/" + component;
    }
    return result.empty() ? "/" : result;
}

// The file the path leads to once every link is followed, if that is inside the folder:
// a link in the backends folder must not hand out files from elsewhere.
std::optional<std::string> containedTarget(const std::string& folder, const std::string& path) {
    auto realFolder = realPath(folder);
    auto realFile = realPath(path);
    // The "/" in the prefix test keeps a sibling such as "/x/backends2" from passing as inside
    // "/x/backends". The folder itself is accepted.
    if (!realFolder || !realFile || (*realFile != *realFolder && realFile->rfind(*realFolder + "/", 0) != 0)) {
        return std::nullopt;
    }
    return realFile;
}

} // namespace

std::optional<std::string> BackendFiles::backendsDirectory() {
    auto home = passwordDatabaseHomeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return *home + "/Library/dev.zorvane.Wendar/backends";
}

bool BackendFiles::isValidBackendRelativePath(std::string_view path) {
    auto endsWith = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    // The prefix test also refuses a first component such as "..x". A ".." elsewhere is caught by
    // the "/../" and trailing tests. Components like "." pass here and are left to resolvedPath.
    return !path.empty() && path[0] != '/' && path.substr(0, 2) != ".." &&
           path.find("/../") == std::string_view::npos && !endsWith("/..");
}

std::optional<std::string> BackendFiles::resolvedPath(const std::string& backendsDirectory,
                                                      const std::string& relativePath) {
    std::string folder = standardized(backendsDirectory);
    // Both sides go through the same standardization, so a trailing slash or "." in the folder
    // does not spoil the prefix comparison below.
    std::string resolved = standardized(backendsDirectory + "/" + relativePath);
    // Example: folder "/h/backends" with "a/../b" resolves to "/h/backends/b" and is kept. The
    // prefix carries its slash, so "/h/backendsX" is refused.
    if (resolved == folder || resolved.rfind(folder + "/", 0) == 0) {
        return resolved;
    }
    return std::nullopt;
}

bool BackendFiles::checkBackendsPathExists(const std::string& relativePath,
                                           const std::optional<std::string>& backendsDirectory) {
    if (!isValidBackendRelativePath(relativePath) || !backendsDirectory) {
        return false;
    }
    auto resolved = resolvedPath(*backendsDirectory, relativePath);
    // Existence is tested on the lexically resolved path; links along it are not examined here.
    return resolved && WholeFile::exists(*resolved);
}

ipc::FileHandle BackendFiles::readBackendPackage(const std::string& relativePath,
                                                 const std::optional<std::string>& backendsDirectory) {
    if (!isValidBackendRelativePath(relativePath)) {
        throw KestroProcessesError::error(1, "Invalid package path");
    }
    if (!backendsDirectory) {
        throw KestroProcessesError::error(2, "Failed to determine backends directory");
    }
    if (!resolvedPath(*backendsDirectory, relativePath)) {
        throw KestroProcessesError::error(3, "Path escapes backends directory");
    }
    // The file is opened by the joined path as the caller gave it. The resolvedPath result above
    // only decides whether the request may go on.
    const std::string path = *backendsDirectory + "/" + relativePath;
    std::string failure;
    std::optional<ipc::FileHandle> package;
    if (WholeFile::exists(path)) {
        // An existing path is opened through its real target, so a link that leads out of the
        // folder is refused with code 3 rather than followed.
        auto target = containedTarget(*backendsDirectory, path);
        if (!target) {
            throw KestroProcessesError::error(3, "Path escapes backends directory");
        }
        package = WholeFile::openRegularFile(*target, failure);
    } else {
        package = WholeFile::openRegularFile(path, failure);
    }
    if (!package) {
        throw KestroProcessesError::error(4, "Failed to read package: " + failure);
    }
    return std::move(*package);
}

} // namespace wendar
