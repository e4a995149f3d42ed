#include "services/processes/SSHIdentityFiles.h"

#include "services/processes/HomeFolder.h"
#include "services/processes/KestroProcessesError.h"
#include "services/processes/WholeFile.h"

#include <glib.h>

namespace wendar {

std::optional<std::string> SSHIdentityFiles::sshDirectory() {
    auto home = HomeFolder::fromPasswordDatabase();
    if (!home) {
        return std::nullopt;
    }
    return *home + "/.ssh";
}

bool SSHIdentityFiles::isValidSSHFilename(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name != "." && name != ".." && name.substr(0, 2) != "..";
}

bool SSHIdentityFiles::checkSSHFileExists(const std::string& name, const std::optional<std::string>& sshDirectory) {
    return isValidSSHFilename(name) && sshDirectory && WholeFile::exists(*sshDirectory + "/" + name);
}

SSHIdentityFiles::KeyPair SSHIdentityFiles::readSSHIdentityFile(const std::string& name,
                                                                const std::optional<std::string>& sshDirectory) {
    if (!isValidSSHFilename(name)) {
        throw KestroProcessesError::error(1, "Invalid SSH filename");
    }
    if (!sshDirectory) {
        throw KestroProcessesError::error(2, "Failed to determine SSH directory");
    }
    std::string keyPath = *sshDirectory + "/" + name;
    int errorNumber = 0;
    auto privateKey = WholeFile::read(keyPath, errorNumber);
    if (!privateKey) {
        throw KestroProcessesError::error(3, std::string("Failed to read private key: ") + g_strerror(errorNumber));
    }
    if (privateKey->empty()) {
        throw KestroProcessesError::error(4, "Private key is empty");
    }
    KeyPair pair{std::nullopt, std::move(*privateKey)};
    std::string publicKeyPath = keyPath + ".pub";
    if (WholeFile::exists(publicKeyPath)) {
        pair.publicKey = WholeFile::read(publicKeyPath, errorNumber);
        if (!pair.publicKey) {
            throw KestroProcessesError::error(5, std::string("Failed to read public key: ") + g_strerror(errorNumber));
        }
    }
    return pair;
}

} // namespace wendar
