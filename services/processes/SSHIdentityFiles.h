#pragma once

#include "platform/ipc/IpcError.h"
#include "platform/ipc/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace wendar {

// CheckSSHFileExists and ReadSSHIdentityFile: files directly inside the SSH
// folder of the service's user, named by a bare file name. Blocking file
// reads: call them on a queue of their own.
class SSHIdentityFiles {
public:
    // "<home from the password database>/.ssh", or nullopt without one.
    static std::optional<std::string> sshDirectory();

    // Not empty, no "/", no backslash, not "." or "..", not beginning with "..".
    static bool isValidSSHFilename(std::string_view name);

    // false for a refused name, without an SSH folder, or when nothing is there.
    static bool checkSSHFileExists(const std::string& name, const std::optional<std::string>& sshDirectory);

    struct KeyPair {
        std::optional<ipc::Bytes> publicKey;
        ipc::Bytes privateKey;
    };
    // The key file's bytes and, when a "<name>.pub" exists beside it, its
    // bytes. Throws ipc::IpcError of the domain "KestroProcesses", codes 1-5.
    static KeyPair readSSHIdentityFile(const std::string& name, const std::optional<std::string>& sshDirectory);
};

} // namespace wendar
