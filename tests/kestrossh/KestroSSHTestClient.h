#pragma once

#include "shared/sshprotocol/KestroSSHClientMessage.h"
#include "shared/sshprotocol/KestroSSHServerMessage.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendar::test {

// Plays the application's part: starts the real KestroSSH executable on one
// end of a socket pair (as the launcher does) and speaks the binary protocol on
// the other. Messages that arrive while a test waits for another kind are kept
// in arrival order for later receives.
class KestroSSHTestClient {
public:
    struct Options {
        // Runs KestroSSH as this local account (setpriv), so that it reads that
        // account's ~/.ssh instead of root's. Without it, the default account
        // below; KestroSSH never runs as the running user, whose ~/.ssh the
        // tests leave alone.
        std::optional<std::pair<uid_t, gid_t>> runAs;
        std::vector<std::pair<std::string, std::string>> setEnvironment;
        std::vector<std::string> unsetEnvironment = {"SSH_AUTH_SOCK"};
        // Lets KestroSSH inherit a copy of the application's end too, as a
        // careless launcher might.
        bool leakApplicationEnd = false;
        // Starts KestroSSH with these soft and hard limits of descriptors
        // (prlimit) instead of the test's.
        std::optional<std::pair<rlim_t, rlim_t>> descriptorLimits;
        // Another build of KestroSSH (a benchmark's baseline) instead of the
        // one in WENDAR_BIN_DIR.
        std::string executable;
    };

    // The account KestroSSH runs as when Options::runAs is not set (the suite's
    // throwaway client account).
    static inline std::optional<std::pair<uid_t, gid_t>> defaultRunAs;

    KestroSSHTestClient();
    explicit KestroSSHTestClient(Options options);
    // Closes the socket and stops the process if it still runs.
    ~KestroSSHTestClient();

    void send(const KestroSSHClientMessage& message);
    // A frame with exactly this payload (for malformed messages).
    void sendPayload(const std::vector<uint8_t>& payload);
    // Several messages in one write, so that KestroSSH reads them in one go and
    // handles them all before it answers any.
    void sendTogether(const std::vector<KestroSSHClientMessage>& messages);

    // The next message; throws std::runtime_error on timeout or end of stream.
    KestroSSHServerMessage receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The first message (in arrival order) that matches; others stay queued.
    KestroSSHServerMessage receiveMatching(const std::function<bool(const KestroSSHServerMessage&)>& matches,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
    template <typename Case> Case receiveCase(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto message =
            receiveMatching([](const auto& m) { return m.template getIf<Case>() != nullptr; }, timeout);
        return *message.template getIf<Case>();
    }
    // The reply with this id of a request, whatever its kind (success or error).
    KestroSSHServerMessage receiveReply(uint32_t id,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Agent bytes, joined from kestroAgentData messages, until count bytes came.
    std::vector<uint8_t> receiveAgentBytes(size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True when nothing arrives within the period (messages already queued count).
    bool staysQuiet(std::chrono::milliseconds period);

    void closeSocket();
    // Waits for end of stream on the socket (KestroSSH closed its end).
    bool waitForEndOfStream(std::chrono::milliseconds timeout);

    ChildProcess& process() { return *process_; }
    // The application's end of the socket, for tests that write raw bytes.
    int socketFd() const { return socket_; }
    pid_t pid() const { return process_->pid(); }
    // KestroSSH's standard error so far.
    std::string log() const;

private:
    bool readSome(std::chrono::milliseconds timeout);
    static void appendFrame(std::vector<uint8_t>& frames, const std::vector<uint8_t>& payload);
    void writeAll(const std::vector<uint8_t>& bytes);

    std::unique_ptr<TemporaryDirectory> folder_;
    std::unique_ptr<ChildProcess> process_;
    int socket_ = -1;
    std::vector<uint8_t> incoming_;
    std::deque<KestroSSHServerMessage> queued_;
    bool ended_ = false;
};

// The id of a reply message, for the kinds that carry one.
std::optional<uint32_t> replyId(const KestroSSHServerMessage& message);

std::vector<uint8_t> bytesOf(const std::string& text);
std::string textOf(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFileBytes(const std::string& path);

} // namespace wendar::test
