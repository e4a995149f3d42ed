#include "tests/support/SshdServer.h"
#include "tests/support/FileContents.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/CopyForAnotherUser.h"
#include "tests/support/FreePort.h"
#include "tests/support/ProcessList.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThrowawayUser.h"
#include "tests/support/WriteFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace wendar::test {

namespace {

// An existing folder is accepted, and chmod sets the mode either way, since mkdir's mode is
// reduced by the umask and an existing folder keeps its own.
void makeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
    ::chmod(path.c_str(), mode);
}

// Writes the private key at path and the public half at path.pub; an empty passphrase leaves the
// key unencrypted.
void generateKey(const std::string& path, const std::string& passphrase) {
    ChildProcess::checkedOutput(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "wendar-test", "-f", path});
}

// Gives two hex digits per byte, high nibble first, from the low 8 bits of each draw: 0xa7 gives
// "a7". With 12 bytes the passphrase is "wdt-" and 24 digits.
std::string randomHex(size_t bytes) {
    std::random_device device;
    std::string text;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned value = device() & 0xff;
        text += digits[value >> 4];
        text += digits[value & 0xf];
    }
    return text;
}

// One argument of an sshd_config line, as sshd splits the line into words:
// in double quotes, within which a backslash escapes a quote or a backslash.
std::string configArgument(const std::string& argument) {
    // A path such as /tmp/a"b becomes "/tmp/a\"b", so spaces and quotes inside it stay one word.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string firstLine(const std::string& text) {
    // Without a newline find gives npos and the whole text is returned.
    return text.substr(0, text.find('\n'));
}

} // namespace

SshdServer::SshdServer() : SshdServer(std::string()) {}

SshdServer::SshdServer(std::string commandFolder) : commandFolder_(std::move(commandFolder)) {
    // The home folder lives inside this folder, so everyone must be able to
    // pass through it; the client keys get a root-only folder of their own.
    folder_ = std::make_unique<TemporaryDirectory>("wendar-sshd-");
    ::chmod(folder_->path().c_str(), 0755);
    serverFolder_ = folder_->file("server");
    makeFolder(serverFolder_, 0755);
    const std::string clientFolder = folder_->file("client");
    makeFolder(clientFolder, 0700);

    // The home lies inside the temporary folder, so the destructor removes the user before the
    // folder.
    user_ = std::make_unique<ThrowawayUser>(folder_->file("home"));
    // The user runs the commands from a copy that it can reach wherever the
    // folder lies (in a build that no one else may enter, say).
    if (!commandFolder_.empty()) {
        const std::string copy = folder_->file("commands");
        copyForAnotherUser(commandFolder_, copy);
        // From here commandFolder_ names the copy, which writeConfig puts first in PATH.
        commandFolder_ = copy;
    }

    hostKeyPath_ = serverFolder_ + "/hostkey";
    generateKey(hostKeyPath_, "");
    privateKeyPath_ = clientFolder + "/id_ed25519";
    generateKey(privateKeyPath_, "");
    encryptedKeyPath_ = clientFolder + "/id_ed25519_encrypted";
    keyPassphrase_ = "wdt-" + randomHex(12);
    generateKey(encryptedKeyPath_, keyPassphrase_);

    // sshd reads authorized_keys with the user's rights.
    authorizedKeysPath_ = serverFolder_ + "/authorized_keys";
    // Both public halves go in, so either client key logs in.
    writeFile(authorizedKeysPath_,
              fileContents(privateKeyPath_ + ".pub") + fileContents(encryptedKeyPath_ + ".pub"), 0644);
    logPath_ = serverFolder_ + "/sshd.log";

    // Privilege separation needs it; the machine's own sshd would create it too.
    makeFolder("/run/sshd", 0755);
    startSshd();
}

SshdServer::~SshdServer() {
    if (sshd_) {
        // Per-connection processes start sessions of their own, outside the
        // listener's process group: note them before the listener goes.
        const auto connections = ProcessList::descendantsOf(sshd_->pid());
        // Listed before the stop, since the listener's descendants can no longer be found from it
        // once it is gone.
        sshd_->stop();
        ProcessList::stop(connections);
        sshd_.reset();
    }
    // The user goes before the folder that holds its home.
    user_.reset();
    folder_.reset();
}

const std::string& SshdServer::userName() const {
    return user_->name();
}
const std::string& SshdServer::userHome() const {
    return user_->home();
}
const std::string& SshdServer::password() const {
    return user_->password();
}

void SshdServer::checkAccountLockIsHeld() const {
    user_->checkItsLockIsHeld();
}

std::string SshdServer::writeConfig() const {
    std::ostringstream config;
    // The config carries port_, so startSshd rewrites it on each attempt with the new port.
    config << "Port " << port_ << "\n"
           << "ListenAddress 127.0.0.1\n"
           << "HostKey " << configArgument(hostKeyPath_) << "\n"
           << "PidFile " << configArgument(serverFolder_ + "/sshd.pid") << "\n"
           << "AuthorizedKeysFile " << configArgument(authorizedKeysPath_) << "\n"
           << "AllowUsers " << user_->name() << "\n"
           << "PermitRootLogin no\n"
           << "UsePAM no\n"
           << "StrictModes no\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication yes\n"
           << "PermitEmptyPasswords no\n"
           << "KbdInteractiveAuthentication no\n"
           << "AllowTcpForwarding yes\n"
           << "AllowStreamLocalForwarding yes\n"
           << "StreamLocalBindUnlink yes\n"
           << "X11Forwarding no\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n"
           << "MaxStartups 100\n"
           << "MaxSessions 100\n"
           << "Subsystem sftp internal-sftp\n";
    if (!commandFolder_.empty()) {
        // SetEnv gives every session this PATH, with the copied commands ahead of the system
        // folders.
        config << "SetEnv " << configArgument("PATH=" + commandFolder_ + ":/usr/local/bin:/usr/bin:/bin") << "\n";
    }
    const std::string path = serverFolder_ + "/sshd_config";
    writeFile(path, config.str(), 0644);
    return path;
}

void SshdServer::startSshd() {
    // Each attempt takes a fresh port; only a port taken between freeLoopbackPort and sshd's bind
    // leads to another attempt.
    constexpr int attempts = 10;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        port_ = freeLoopbackPort();
        const std::string config = writeConfig();
        // Emptied so the listening line found below comes from this attempt's sshd.
        writeFile(logPath_, "", 0600);

        ChildProcess::Options options;
        options.standardOutput = ChildProcess::Stream::null;
        options.standardError = ChildProcess::Stream::file;
        options.stderrFile = logPath_;
        // sshd re-executes itself per connection and needs its absolute path.
        sshd_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config}, options);

        // sshd says so once the socket listens; a port that was taken
        // meanwhile makes it exit instead.
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Checks the log, then waits up to 10 ms for sshd to exit; an exit ends the wait early, as
        // does the 30-second deadline.
        while (std::chrono::steady_clock::now() < deadline) {
            if (fileContents(logPath_).find(listening) != std::string::npos) {
                return;
            }
            if (sshd_->waitFor(std::chrono::milliseconds(10))) {
                break;
            }
        }
        sshd_->stop();
        // The log is read after the stop, so it holds everything sshd wrote before it ended.
        const std::string log = fileContents(logPath_);
        sshd_.reset();
        const bool portTaken = log.find("Address already in use") != std::string::npos ||
                               log.find("Cannot bind any address") != std::string::npos;
        // Any failure other than a taken port throws at once, as does the last attempt.
        if (!portTaken || attempt == attempts) {
            throw std::runtime_error("sshd did not start on 127.0.0.1 port " + std::to_string(port_) + ":\n" +
                                     log);
        }
    }
}

std::string SshdServer::hostKeyLine() const {
    // "ssh-ed25519 AAAA... comment" -> type and key only.
    std::istringstream publicKey(fileContents(hostKeyPath_ + ".pub"));
    std::string type;
    std::string key;
    publicKey >> type >> key;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
}

void SshdServer::addAuthorizedKey(const std::string& publicKeyLine) {
    // Only the first line is kept, so one call adds at most one key; an empty first line throws.
    const std::string line = firstLine(publicKeyLine);
    if (line.empty()) {
        throw std::invalid_argument("addAuthorizedKey needs a public key line");
    }
    // Appended to the file that AuthorizedKeysFile names, so later logins accept the key.
    std::ofstream file(authorizedKeysPath_, std::ios::app);
    file << line << "\n";
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + authorizedKeysPath_);
    }
}

std::string SshdServer::runAsUser(const std::string& shellCommand) const {
    return user_->run(shellCommand);
}

void SshdServer::stopUserProcesses() const {
    ProcessList::killAllOwnedBy(user_->uid());
}

std::string SshdServer::log() const {
    return fileContents(logPath_);
}

// -F /dev/null keeps any user config out, and the host comes last so the remote command can be
// appended after it.
std::vector<std::string> SshdServer::sshCommand(const std::string& knownHostsFile) const {
    return {"ssh",
            "-F",
            "/dev/null",
            "-p",
            std::to_string(port_),
            "-i",
            privateKeyPath_,
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + knownHostsFile,
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR",
            "-l",
            user_->name(),
            host()};
}

} // namespace wendar::test
