#include "services/processes/DevKitInstall.h"

#include "platform/archive/ArchiveExtraction.h"
#include "services/processes/KestroProcessesError.h"
#include "shared/ExecutableFolder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace wendar {

namespace fs = std::filesystem;
using archive::ArchiveExtractionError;

namespace {

ipc::IpcError posixError(int code, const std::string& context) {
    return ipc::IpcError("NSPOSIXErrorDomain", code, context + ": " + std::strerror(code));
}

// Removes a staging folder and whatever it holds when it goes out of scope.
class StagingFolder {
public:
    explicit StagingFolder(const fs::path& parent) {
        std::string pattern = (parent / ".KestroframeDevKit-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw posixError(errno, "mkdtemp");
        }
        path_ = pattern;
    }
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The library's own failures keep its text; the stages before processing have
// the service's fixed codes.
ipc::IpcError installError(const ArchiveExtractionError& failure) {
    switch (failure.stage()) {
    case ArchiveExtractionError::Stage::openFile:
        return KestroProcessesError::error(3, "Failed to open archive file");
    case ArchiveExtractionError::Stage::openDecompression:
        return KestroProcessesError::error(4, "Failed to create decompression stream");
    case ArchiveExtractionError::Stage::openDecode:
        return KestroProcessesError::error(5, "Failed to create decode stream");
    case ArchiveExtractionError::Stage::openExtract:
        return KestroProcessesError::error(6, "Failed to create extract stream");
    case ArchiveExtractionError::Stage::process:
        break;
    }
    return ipc::IpcError("ArchiveExtraction", failure.code(), failure.what());
}

// Puts one unpacked entry in place of the destination's entry of the same
// name, at once: the old one is swapped out and then removed.
void replace(const fs::path& unpacked, const fs::path& target) {
    if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EEXIST) {
        throw posixError(errno, "rename");
    }
    if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        throw posixError(errno, "rename");
    }
    std::error_code ignored;
    fs::remove_all(unpacked, ignored); // now the earlier entry
}

// Lays the unpacked folder over the destination folder: the kit's files
// replace those of the same name, folders that both have are merged, and
// whatever else the destination holds (the user's own files in the kit)
// stays. A symlink in the destination is replaced, never followed.
void mergeInto(const fs::path& unpackedFolder, const fs::path& destination) {
    for (const auto& entry : fs::directory_iterator(unpackedFolder)) {
        const fs::path target = destination / entry.path().filename();
        std::error_code error;
        const bool bothFolders = entry.symlink_status(error).type() == fs::file_type::directory &&
                                 fs::symlink_status(target, error).type() == fs::file_type::directory;
        if (bothFolders) {
            mergeInto(entry.path(), target);
        } else {
            replace(entry.path(), target);
        }
    }
}

} // namespace

std::string DevKitInstall::archivePath() {
    // Installed, the services sit in <prefix>/lib/wendar; in the build tree
    // they sit in <build>/bin beside the application. Both have the resources
    // in share/wendar/resources below the prefix.
    const fs::path folder = executableFolder();
    const fs::path installed = (folder / ".." / ".." / "share" / "wendar" / "resources" / archiveName).lexically_normal();
    const fs::path buildTree = (folder / ".." / "share" / "wendar" / "resources" / archiveName).lexically_normal();
    std::error_code error;
    return fs::exists(buildTree, error) ? buildTree.string() : installed.string();
}

std::string DevKitInstall::install(const std::string& archive, const std::string& homeFolder) {
    std::error_code error;
    if (!fs::exists(archive, error)) {
        throw KestroProcessesError::error(1, std::string(archiveName) + " not found in application bundle");
    }
    if (homeFolder.empty()) {
        throw KestroProcessesError::error(2, "Failed to determine home directory");
    }
    const fs::path destination = fs::path(homeFolder) / "Library" / "Developer" / "Wendar";
    fs::create_directories(destination, error);
    if (error) {
        throw posixError(error.value(), "create_directories");
    }

    StagingFolder staging(destination);
    try {
        archive::ArchiveExtraction::extract(archive, staging.path());
    } catch (const ArchiveExtractionError& failure) {
        throw installError(failure);
    }
    mergeInto(staging.path(), destination);
    return (destination / kitFolderName).string();
}

} // namespace wendar
