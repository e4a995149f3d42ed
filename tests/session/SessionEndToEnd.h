#pragma once

#include "app/session/BrowserSession.h"
#include "tests/support/FileContents.h"
#include "tests/support/PrivateHomeFolder.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ScopedKnownHostsEntry.h"
#include "tests/support/SshdServer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendar::test {

// A file in the test's ~/.ssh (the private home of SessionEndToEnd) that exists
// for the life of the object. Throws std::logic_error, writing nothing, unless
// PrivateHomeFolder::coversHome().
class ScopedUserSSHFile {
public:
    ScopedUserSSHFile(std::string name, const std::string& contents);
    ~ScopedUserSSHFile();
    ScopedUserSSHFile(const ScopedUserSSHFile&) = delete;
    ScopedUserSSHFile& operator=(const ScopedUserSSHFile&) = delete;
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    std::string name_;
    std::string path_;
};

// Everything a real session needs, for one test program: a private home folder
// in place of the running user's (so the running user's ~/.ssh is never read or
// written), a throwaway sshd on loopback with its host key in the private
// known_hosts, a private session bus that starts the services from the build
// tree (and through the launcher the real KestroSSH; they inherit the private
// home), copies of the test user's keys in the private ~/.ssh, and a Host alias
// in ~/.ssh/config that names the server's port, user and plain key.
//
// Create one per test program, before anything starts a thread or talks to the
// bus.
class SessionEndToEnd {
public:
    SessionEndToEnd();
    ~SessionEndToEnd();

    SshdServer& sshd() { return *sshd_; }
    // The private home folder (~/.ssh, ~/.cache and the like live in it).
    const std::string& homeFolder() const { return home_->path(); }
    // What the bus and the services it started (KestroSSH among them) wrote.
    std::string serviceLog() const { return bus_->log(); }
    // The Host alias of ~/.ssh/config that reaches the server.
    const std::string& alias() const { return alias_; }
    // File names in ~/.ssh of the plain and the encrypted key.
    const std::string& plainKeyName() const { return plainKey_->name(); }
    const std::string& encryptedKeyName() const { return encryptedKey_->name(); }

    // A saved server for the alias with the given method; keyFile uses keyFilePath.
    SavedServer savedServer(SavedServer::AuthenticationMethod method,
                            std::optional<std::string> keyFilePath = std::nullopt) const;

    // Creates a session through the launcher service (the real KestroSSH).
    std::shared_ptr<BrowserSession> createSession(const SavedServer& server,
                                                  std::optional<std::string> password = std::nullopt,
                                                  BrowserSession::PassphrasePromptHandler handler = nullptr);

private:
    std::unique_ptr<PrivateHomeFolder> home_;
    std::unique_ptr<SshdServer> sshd_;
    std::unique_ptr<ScopedKnownHostsEntry> knownHost_;
    std::unique_ptr<ScopedUserSSHFile> plainKey_;
    std::unique_ptr<ScopedUserSSHFile> plainPublicKey_;
    std::unique_ptr<ScopedUserSSHFile> encryptedKey_;
    std::unique_ptr<ScopedUserSSHFile> encryptedPublicKey_;
    std::string alias_;
    std::unique_ptr<ScopedSSHConfigEntry> config_;
    std::unique_ptr<PrivateSessionBus> bus_;
};

// After a login: waits for the agent check, builds and runs the agent unless an
// earlier test left it running on the server, and waits for the outcome. True
// once the agent is connected; a guard against a hang, not a measure of speed.
bool agentConnectedAfterLogin(BrowserSession& session, std::chrono::milliseconds limit);

// The world of a test program that links this fixture: made by a global test
// environment before its first test and removed after its last, so that the bus
// connection lives as long as the program.
extern SessionEndToEnd* world;

} // namespace wendar::test
