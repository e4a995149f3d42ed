// The SSH identity file rules: which names are accepted, and the answers of
// CheckSSHFileExists and ReadSSHIdentityFile on a real folder.

#include "services/processes/SSHIdentityFiles.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WriteFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace wendar;
using namespace wendar::test;
using ipc::IpcError;

namespace {


// Tests SSHIdentityFiles against real temporary folders: which names it accepts, what
// checkSSHFileExists answers, and which files readSSHIdentityFile reads or refuses, with error
// codes 1 to 5. Each case reads name and name plus ".pub" from the folder and compares the private
// bytes, the optional public bytes, or the IpcError thrown. bytes turns the expected text into the
// byte vector the reader returns.
ipc::Bytes bytes(const std::string& text) { return ipc::Bytes(text.begin(), text.end()); }

} // namespace

// Codes in order: 1 is a refused name, 3 is an unreadable private key with the system's message, 4
// is an empty private key, and 5 is an unreadable public key. A name is refused when it is empty,
// contains "/" or "\", or starts with "..". A name starting with a single dot, such as ".hidden",
// is allowed.
TEST(SSHIdentityFiles, NameRuleAndCodes) {
    TemporaryDirectory ssh("wendar-ssh-");
    const std::string dir = ssh.path();
    writeFile(dir + "/id_ed25519", "PRIVATE ED");
    writeFile(dir + "/id_ed25519.pub", "PUBLIC ED");
    writeFile(dir + "/id_rsa", "PRIVATE RSA");
    writeFile(dir + "/id_rsa.pub", "PUBLIC RSA");
    writeFile(dir + "/.hidden", "HIDDEN");
    writeFile(dir + "/empty", "");
    writeFile(dir + "/empty.pub", "PUBLIC");
    // A folder with a key's name: checkSSHFileExists still answers true, but reading it fails with
    // code 3.
    mkdir((dir + "/folder").c_str(), 0700);
    writeFile(dir + "/badpub", "PRIVATE");
    // The private key is readable, but its ".pub" partner is a folder. This shows that a public
    // key that exists but cannot be read is an error (code 5), not a missing public key.
    mkdir((dir + "/badpub.pub").c_str(), 0700);

    // The system's message for reading a directory, which the reader appends after its own prefix.
    const std::string isFolder = "Is a directory";
    struct Case {
        std::string name;
        bool exists;
        std::optional<std::string> publicKey;
        std::string privateKey;
        std::optional<IpcError> error;
    } cases[] = {
        {"id_ed25519", true, "PUBLIC ED", "PRIVATE ED", {}},
        {"id_rsa.pub", true, std::nullopt, "PUBLIC RSA", {}}, // its public key would be id_rsa.pub.pub
        {".hidden", true, std::nullopt, "HIDDEN", {}},
        {"", false, {}, {}, IpcError("KestroProcesses", 1, "Invalid SSH filename")},
        {"../id_rsa", false, {}, {}, IpcError("KestroProcesses", 1, "Invalid SSH filename")},
        {"keys/id_rsa", false, {}, {}, IpcError("KestroProcesses", 1, "Invalid SSH filename")},
        {"id\\rsa", false, {}, {}, IpcError("KestroProcesses", 1, "Invalid SSH filename")},
        {".", false, {}, {}, IpcError("KestroProcesses", 1, "Invalid SSH filename")},
        {"..", false, {}, {}, IpcError("KestroProcesses", 1, "Invalid SSH filename")},
        {"..hidden", false, {}, {}, IpcError("KestroProcesses", 1, "Invalid SSH filename")},
        {"id_missing", false, {}, {},
         IpcError("KestroProcesses", 3, "Failed to read private key: No such file or directory")},
        {"folder", true, {}, {}, IpcError("KestroProcesses", 3, "Failed to read private key: " + isFolder)},
        {"empty", true, {}, {}, IpcError("KestroProcesses", 4, "Private key is empty")},
        {"badpub", true, {}, {}, IpcError("KestroProcesses", 5, "Failed to read public key: " + isFolder)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SSHIdentityFiles::checkSSHFileExists(c.name, dir), c.exists);
        try {
            auto pair = SSHIdentityFiles::readSSHIdentityFile(c.name, dir);
            // The message after << is built only when the check fails, so c.error is dereferenced
            // only when it holds an error.
            EXPECT_FALSE(c.error) << c.error->description();
            EXPECT_EQ(pair.privateKey, bytes(c.privateKey));
            EXPECT_EQ(pair.publicKey, c.publicKey ? std::optional(bytes(*c.publicKey)) : std::nullopt);
        } catch (const IpcError& error) {
            // Wrapping the thrown error in an optional makes an error on a case that expects
            // success fail the comparison.
            EXPECT_EQ(std::optional(error), c.error);
        }
    }
}

// Only regular files of a sane size are read; a link is followed only to a file of the
// same user, which is how people keep keys in other folders of their own.
TEST(SSHIdentityFiles, ReadsOnlyRegularFilesOfTheUserWithinASizeCap) {
    // A symlinked key pair in a second folder is followed because both files belong to the running
    // user. Links to /dev/zero, a FIFO, and a regular file just over 4 MiB ((4u << 20) + 1 =
    // 4194305 bytes) are each refused with code 3. A FIFO with no writer could block a plain open,
    // so it must be refused on its type.
    TemporaryDirectory ssh("wendar-ssh-");
    TemporaryDirectory elsewhere("wendar-keys-");
    const std::string dir = ssh.path();
    writeFile(elsewhere.path() + "/work_key", "PRIVATE WORK");
    writeFile(elsewhere.path() + "/work_key.pub", "PUBLIC WORK");
    symlink((elsewhere.path() + "/work_key").c_str(), (dir + "/linked").c_str());
    symlink((elsewhere.path() + "/work_key.pub").c_str(), (dir + "/linked.pub").c_str());
    symlink("/dev/zero", (dir + "/zero").c_str());
    mkfifo((dir + "/pipe").c_str(), 0600);
    writeFile(dir + "/huge", std::string((4u << 20) + 1, 'k'));
    writeFile(dir + "/own", "PRIVATE OWN");
    // The private key "own" is fine, but its public key links to /dev/zero, so the refusal comes
    // as code 5 from the public side.
    symlink("/dev/zero", (dir + "/own.pub").c_str());
    // A file of another user: /etc/passwd, or when the tests run as root, one handed to nobody.
    std::string foreign = "/etc/passwd";
    // As root, /etc/passwd would count as the user's own file, so the test makes a file and gives
    // it to uid and gid 65534 instead.
    if (getuid() == 0) {
        foreign = elsewhere.path() + "/foreign";
        writeFile(foreign, "FOREIGN");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    symlink(foreign.c_str(), (dir + "/foreign").c_str());

    struct Case {
        std::string name;
        std::optional<std::string> publicKey;
        std::string privateKey;
        std::optional<IpcError> error;
    } cases[] = {
        {"linked", "PUBLIC WORK", "PRIVATE WORK", {}},
        {"zero", {}, {}, IpcError("KestroProcesses", 3, "Failed to read private key: Not a regular file")},
        {"pipe", {}, {}, IpcError("KestroProcesses", 3, "Failed to read private key: Not a regular file")},
        {"huge", {}, {}, IpcError("KestroProcesses", 3, "Failed to read private key: File too large")},
        {"foreign", {}, {}, IpcError("KestroProcesses", 3, "Failed to read private key: Not a file of this user")},
        {"own", {}, {}, IpcError("KestroProcesses", 5, "Failed to read public key: Not a regular file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            auto pair = SSHIdentityFiles::readSSHIdentityFile(c.name, dir);
            EXPECT_FALSE(c.error) << c.error->description();
            EXPECT_EQ(pair.privateKey, bytes(c.privateKey));
            EXPECT_EQ(pair.publicKey, c.publicKey ? std::optional(bytes(*c.publicKey)) : std::nullopt);
        } catch (const IpcError& error) {
            EXPECT_EQ(std::optional(error), c.error);
        }
    }
}

// With no SSH folder, the check answers false and a read fails with code 2.
TEST(SSHIdentityFiles, WithoutAnSSHFolder) {
    EXPECT_FALSE(SSHIdentityFiles::checkSSHFileExists("id_rsa", std::nullopt));
    try {
        SSHIdentityFiles::readSSHIdentityFile("id_rsa", std::nullopt);
        ADD_FAILURE() << "read without an SSH folder";
    } catch (const IpcError& error) {
        EXPECT_EQ(error, IpcError("KestroProcesses", 2, "Failed to determine SSH directory"));
    }
    // A refused name is refused before the folder is looked for.
    try {
        // The name is checked first, so "../x" gives code 1 even though a missing folder would
        // give code 2.
        SSHIdentityFiles::readSSHIdentityFile("../x", std::nullopt);
        ADD_FAILURE() << "read of a refused name";
    } catch (const IpcError& error) {
        EXPECT_EQ(error.code(), 1);
    }
}
