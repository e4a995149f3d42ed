#pragma once

#include "app/session/BrowserSession.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace wendar::test {

// Plays the SSH client process on the other end of a socket pair: the test reads
// what the session sends and answers with server messages. Reading pumps the
// main loop, so the session's tasks keep running meanwhile.
class ScriptedKestroSSH {
public:
    ScriptedKestroSSH();
    ~ScriptedKestroSSH();

    // The session's end; createAttached takes it over.
    int takeSessionSocket();

    // The next client message, or none when nothing came in time.
    std::optional<KestroSSHClientMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next client message of type Case, skipping others; fails the test when none comes.
    template <typename Case> Case expect(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (message) {
                if (auto* wanted = message->getIf<Case>()) {
                    return *wanted;
                }
                skipped.push_back(*message);
            }
        }
        throw std::runtime_error("expected client message did not arrive");
    }
    void send(const KestroSSHServerMessage& message);
    // True once the session has read every byte sent to it (its end of the
    // socket pair holds nothing unread) or, after closePeer, once it has seen
    // the end and closed its own end.
    bool sessionReadEverything() const;
    // Closes the process's end, as if the SSH client process died.
    void closePeer();
    bool peerSawEndOfStream(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether the session has closed its end (it does so on its socket's queue,
    // after tearDown returned), whether or not this end is still open.
    bool sessionClosedItsEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether the session's end closed while this end reads nothing (an SSH
    // client that is alive but not reading).
    bool sessionClosedWhileUnread(std::chrono::milliseconds timeout);

    std::vector<KestroSSHClientMessage> skipped;

private:
    int sessionSocket_ = -1;
    int peerSocket_ = -1;
    // The session's end as the kernel knows it, to tell when the session has closed it.
    int sessionSocketNumber_ = -1;
    ino_t sessionSocketInode_ = 0;
    std::vector<uint8_t> buffer_;
};

// Runs the main loop until the session of every living scripted peer has read
// all that was sent to it, then dispatches what that reading queued (replies
// resumed, states pushed). False when a session did not read within the limit.
bool waitUntilDelivered(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Tears the session down and waits until it has closed its end of the peer's
// socket and the main loop has run what that queued. Until then a peer that
// goes makes the session log the closed socket late, into whatever a later
// case captures. False when the session kept its end open.
bool endSession(BrowserSession& session, ScriptedKestroSSH& peer, bool immediate = true);

// A saved server for tests.
SavedServer makeSavedServer(const std::string& hostname, std::optional<std::string> username = std::nullopt,
                            SavedServer::AuthenticationMethod method = SavedServer::AuthenticationMethod::password);

// Creates a session attached to the scripted peer (no services involved).
std::shared_ptr<BrowserSession> makeAttachedSession(ScriptedKestroSSH& peer, const SavedServer& server,
                                                    std::optional<std::string> password = std::nullopt,
                                                    BrowserSession::PassphrasePromptHandler handler = nullptr);

// Points the user defaults at a fresh folder for the whole test program.
void useTemporaryDefaults();

// Points the session bus at nothing, so that every service call fails at once.
void withoutServices();

} // namespace wendar::test
