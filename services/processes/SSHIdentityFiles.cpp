/*
 * Reads SSH key files from the user's .ssh folder by bare file name. The name is checked, the path
 * is built under the home folder from the password database, and each file is read through
 * WholeFile with a 4 MiB limit, which refuses anything that is not a regular file. When the name
 * is a symbolic link, the file it leads to must belong to the service's user.
 */
#include "services/processes/SSHIdentityFiles.h"

#include "platform/values/HomeFolder.h"
#include "services/processes/KestroProcessesError.h"
#include "services/processes/WholeFile.h"

#include <unistd.h>

namespace wendar {

namespace {

// Keys and their public halves are a few KiB; this leaves room for any real one.
constexpr std::uint64_t maximumIdentityFileBytes = 4u << 20;

// Users keep keys as links into other folders of their own; a link to another user's
// file (or to /etc/passwd) is not a key of theirs.
std::optional<ipc::Bytes> readIdentityFile(const std::string& path, std::string& failure) {
    // The owner is checked only for links; a plain file in the folder is read whoever owns it.
    std::optional<uid_t> owner;
    if (WholeFile::isSymbolicLink(path)) {
        owner = ::getuid();
    }
    return WholeFile::read(path, maximumIdentityFileBytes, failure, owner);
}

} // namespace

std::optional<std::string> SSHIdentityFiles::sshDirectory() {
    auto home = passwordDatabaseHomeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return *home + "/.ssh";
}

// "id_ed25519" and ".hidden" pass; "a/b", "a\\b", "..", "../x" and "..." are refused, the last
// because it begins with "..".
bool SSHIdentityFiles::isValidSSHFilename(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name != "." && name != ".." && name.substr(0, 2) != "..";
}

bool SSHIdentityFiles::checkSSHFileExists(const std::string& name, const std::optional<std::string>& sshDirectory) {
    return isValidSSHFilename(name) && sshDirectory && WholeFile::exists(*sshDirectory + "/" + name);
}

SSHIdentityFiles::KeyPair SSHIdentityFiles::readSSHIdentityFile(const std::string& name,
                                                                const std::optional<std::string>& sshDirectory) {
    // The error codes follow the order of the checks: 1 name, 2 folder, 3 private read, 4 empty
    // private key, 5 public read.
    if (!isValidSSHFilename(name)) {
        throw KestroProcessesError::error(1, "Invalid SSH filename");
    }
    if (!sshDirectory) {
        throw KestroProcessesError::error(2, "Failed to determine SSH directory");
    }
    std::string keyPath = *sshDirectory + "/" + name;
    std::string failure;
    auto privateKey = readIdentityFile(keyPath, failure);
    if (!privateKey) {
        throw KestroProcessesError::error(3, "Failed to read private key: " + failure);
    }
    // An empty private key is an error, while an empty public key is returned as it is.
    if (privateKey->empty()) {
        throw KestroProcessesError::error(4, "Private key is empty");
    }
    KeyPair pair{std::nullopt, std::move(*privateKey)};
    std::string publicKeyPath = keyPath + ".pub";
    // The public key is read only when something exists at its path; if "<name>.pub" exists but
    // cannot be read, for example because it is a folder, the whole call fails with code 5.
    if (WholeFile::exists(publicKeyPath)) {
        pair.publicKey = readIdentityFile(publicKeyPath, failure);
        if (!pair.publicKey) {
            throw KestroProcessesError::error(5, "Failed to read public key: " + failure);
        }
    }
    return pair;
}

} // namespace wendar
