#pragma once

#include <string>

namespace wendar {

// Installs the developer kit that the application carries among its resources
// into <home>/Library/Developer/Wendar. The archive is unpacked into a fresh
// hidden folder beside the destination first; only a complete unpacking is
// laid over the destination, so a broken or hostile archive leaves no
// half-written kit and an earlier kit stays as it was. A new kit replaces the
// files of an earlier one and keeps the files the user added to it.
//
// Blocking; runs on the service's caller queue. Throws ipc::IpcError.
class DevKitInstall {
public:
    static constexpr const char* archiveName = "KestroframeDevKit.tar.gz";
    static constexpr const char* kitFolderName = "KestroframeDevKit";

    // The archive among the application's resources (installed or in the build tree).
    static std::string archivePath();

    // Unpacks archive into home's Library/Developer/Wendar and returns the
    // installed kit's path. homeFolder: empty when it could not be found.
    static std::string install(const std::string& archive, const std::string& homeFolder);
};

} // namespace wendar
