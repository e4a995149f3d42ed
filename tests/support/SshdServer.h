#pragma once

#include <memory>
#include <string>
#include <vector>

namespace wendar::test {

class ChildProcess;
class TemporaryDirectory;
class ThrowawayUser;

// A throwaway OpenSSH server on 127.0.0.1 for one test fixture (tests run as
// root). It lets in only its own throwaway user, by the generated keys or by
// password, and never touches the machine's own sshd set-up.
//
// Files: the client keys sit in a root-only folder (ssh accepts them as root);
// each has its public half next to it with ".pub" appended.
//
// Not thread-safe; create and destroy it on one thread.
class SshdServer {
public:
    // Creates the user (own home, random password), a host key, an unencrypted
    // ed25519 user key and an encrypted one, authorized_keys holding both, and
    // starts `sshd -D -e -f <config>` on a free loopback port (another port when
    // that one was taken meanwhile); returns once sshd listens. Throws
    // std::runtime_error with sshd's log on failure.
    SshdServer();
    // The same, with the programs of commandFolder first in the PATH of every
    // session (tools that stand in for the server's own). The sessions run a
    // copy of the folder (see copyForAnotherUser), which the user can reach
    // wherever the folder itself lies; a program there finds the rest of the
    // folder next to itself.
    explicit SshdServer(std::string commandFolder);
    // Stops sshd and its connections, kills the user's processes, removes the
    // user, its home and all files.
    ~SshdServer();

    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    const std::string& userName() const;
    const std::string& userHome() const;
    const std::string& password() const;
    // Throws, naming the account, when this process holds the lock that keeps
    // the server's account from being taken for a leftover no more
    // (ThrowawayUser::checkItsLockIsHeld).
    void checkAccountLockIsHeld() const;
    const std::string& privateKeyPath() const { return privateKeyPath_; }
    const std::string& encryptedKeyPath() const { return encryptedKeyPath_; }
    const std::string& keyPassphrase() const { return keyPassphrase_; }
    // "[127.0.0.1]:<port> ssh-ed25519 AAAA...", as a known_hosts line.
    std::string hostKeyLine() const;

    // Authorizes one more public key ("ssh-ed25519 AAAA... comment").
    void addAuthorizedKey(const std::string& publicKeyLine);

    // Runs a shell command on the server machine as the test user (runuser),
    // returns its stdout; throws std::runtime_error when it exits non-zero.
    std::string runAsUser(const std::string& shellCommand) const;

    // Ends every process that the test user runs in this test's namespaces:
    // what the test started through this server (logins, an agent, its
    // backends, servers it left running). Nobody else runs as this user here.
    void stopUserProcesses() const;

    // sshd's own log (-e), for messages when a test fails.
    const std::string& logPath() const { return logPath_; }
    std::string log() const;

    // An OpenSSH client command line that logs in with privateKeyPath() and
    // trusts only the host keys in knownHostsFile (no agent, no user config,
    // no questions). Append the remote command.
    std::vector<std::string> sshCommand(const std::string& knownHostsFile) const;

private:
    void startSshd();
    std::string writeConfig() const;

    std::string commandFolder_;
    std::unique_ptr<TemporaryDirectory> folder_;
    std::unique_ptr<ThrowawayUser> user_;
    std::unique_ptr<ChildProcess> sshd_;
    int port_ = 0;
    std::string serverFolder_;
    std::string hostKeyPath_;
    std::string authorizedKeysPath_;
    std::string logPath_;
    std::string privateKeyPath_;
    std::string encryptedKeyPath_;
    std::string keyPassphrase_;
};

} // namespace wendar::test
