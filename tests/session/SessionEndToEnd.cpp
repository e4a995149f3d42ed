/*
 * Builds the one shared world of an end-to-end test program and the helpers its tests use. A gtest
 * global environment makes a SessionEndToEnd before the first test and deletes it after the last,
 * publishing it through world. The constructor runs in a set order: the private home first, so
 * every later file lands inside it, then the defaults, sshd, its known-hosts entry, copies of the
 * server's keys, a config alias naming them, and the bus last. ScopedUserSSHFile writes a file
 * into ~/.ssh and removes it on destruction. savedServer and createSession then make sessions that
 * reach the server through the alias.
 */
#include "tests/session/SessionEndToEnd.h"

#include "platform/dispatch/Task.h"
#include "tests/session/ScriptedKestroSSH.h"
#include "tests/support/FileContents.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wendar::test {

SessionEndToEnd* world = nullptr;

namespace {

class WorldEnvironment : public ::testing::Environment {
public:
    void SetUp() override { world = new SessionEndToEnd(); }
    void TearDown() override {
        delete world;
        world = nullptr;
    }
};
// Registered during static initialization. gtest takes ownership of the environment, and the
// variable exists only to force the call.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

// Takes the home from the password entry of the effective user, not from the environment, and
// creates .ssh with mode 0700 when it is absent; mkdir failing because the folder exists is
// ignored.
std::string sshFolder() {
    const passwd* entry = getpwuid(geteuid());
    if (!entry || !entry->pw_dir) {
        throw std::runtime_error("the running user has no home folder");
    }
    std::string folder = std::string(entry->pw_dir) + "/.ssh";
    mkdir(folder.c_str(), 0700);
    return folder;
}

// The process id plus a counter keeps names apart between runs and between calls: in process 4242
// the first call with "-plain" gives "wendar-test-4242-1-plain".
std::string uniqueName(const std::string& stem) {
    static int counter = 0;
    return "wendar-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + stem;
}

} // namespace

ScopedUserSSHFile::ScopedUserSSHFile(std::string name, const std::string& contents) : name_(std::move(name)) {
    if (!PrivateHomeFolder::coversHome()) {
        throw std::logic_error("refusing to write ~/.ssh/" + name_ +
                               ": no private home folder is in place, so it is the running user's own");
    }
    path_ = sshFolder() + "/" + name_;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
        throw std::runtime_error("cannot write " + path_);
    }
    out.close();
    // The file is made readable by its owner only, since ssh refuses a private key that others can
    // read.
    chmod(path_.c_str(), 0600);
}

ScopedUserSSHFile::~ScopedUserSSHFile() { unlink(path_.c_str()); }

SessionEndToEnd::SessionEndToEnd() : home_(std::make_unique<PrivateHomeFolder>()) {
    useTemporaryDefaults();
    // The test servers' g++ takes the agent from the build's cache.
    const char* serverTools = std::getenv("WENDAR_SERVER_TOOLS");
    sshd_ = std::make_unique<SshdServer>(serverTools ? serverTools : "");
    knownHost_ = std::make_unique<ScopedKnownHostsEntry>(sshd_->hostKeyLine());

    const std::string plain = uniqueName("-plain");
    plainKey_ = std::make_unique<ScopedUserSSHFile>(plain, existingFileContents(sshd_->privateKeyPath()));
    plainPublicKey_ = std::make_unique<ScopedUserSSHFile>(
        plain + ".pub", existingFileContents(sshd_->privateKeyPath() + ".pub"));
    const std::string encrypted = uniqueName("-encrypted");
    encryptedKey_ =
        std::make_unique<ScopedUserSSHFile>(encrypted, existingFileContents(sshd_->encryptedKeyPath()));
    encryptedPublicKey_ = std::make_unique<ScopedUserSSHFile>(
        encrypted + ".pub", existingFileContents(sshd_->encryptedKeyPath() + ".pub"));

    alias_ = uniqueName("-host");
    config_ = std::make_unique<ScopedSSHConfigEntry>("Host " + alias_ + "\n  HostName 127.0.0.1\n  Port " +
                                                     std::to_string(sshd_->port()) + "\n  User " +
                                                     sshd_->userName() + "\n  IdentityFile ~/.ssh/" + plain + "\n");
    bus_ = std::make_unique<PrivateSessionBus>();
}

// Members are destroyed in reverse order of declaration: the bus first and the home last, so
// everything inside the home is gone before the home itself.
SessionEndToEnd::~SessionEndToEnd() = default;

// Each of the two waits may take the whole limit, and their results are ignored. Only the final
// state decides, so tooNew, or a wait that ran out, gives false.
bool agentConnectedAfterLogin(BrowserSession& session, std::chrono::milliseconds limit) {
    using State = BrowserSession::KestroAgentState;
    waitFor([&] { return session.kestroAgentState() != State::notChecked(); }, limit);
    if (session.kestroAgentState() == State::notInstalled()) {
        session.installAndConnectAgent();
    }
    waitFor(
        [&] {
            return session.kestroAgentState() == State::connected() ||
                   session.kestroAgentState().stateCase() == State::Case::error;
        },
        limit);
    return session.kestroAgentState() == State::connected();
}

SavedServer SessionEndToEnd::savedServer(SavedServer::AuthenticationMethod method,
                                         std::optional<std::string> keyFilePath) const {
    SavedServer server;
    server.hostname = alias_;
    server.authentication.method = method;
    server.authentication.keyFilePath = std::move(keyFilePath);
    return server;
}

std::shared_ptr<BrowserSession> SessionEndToEnd::createSession(const SavedServer& server,
                                                               std::optional<std::string> password,
                                                               BrowserSession::PassphrasePromptHandler handler) {
    return blockOn(BrowserSession::create(SessionServices{}, server, std::move(password), std::move(handler)));
}

} // namespace wendar::test
