#include "tests/session/ScriptedKestroSSH.h"

#include "platform/defaults/UserDefaults.h"

#include "platform/dispatch/Task.h"

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"

#include <glib.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace wendar::test {

namespace {
// The living peers, for waitUntilDelivered. Tests drive them from the main thread only.
std::vector<const ScriptedKestroSSH*>& livingPeers() {
    static std::vector<const ScriptedKestroSSH*> peers;
    return peers;
}
} // namespace

ScriptedKestroSSH::ScriptedKestroSSH() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    sessionSocket_ = fds[0];
    peerSocket_ = fds[1];
    struct stat status {};
    ::fstat(sessionSocket_, &status);
    sessionSocketNumber_ = sessionSocket_;
    sessionSocketInode_ = status.st_ino;
    livingPeers().push_back(this);
}

ScriptedKestroSSH::~ScriptedKestroSSH() {
    std::erase(livingPeers(), this);
    if (sessionSocket_ >= 0) {
        ::close(sessionSocket_);
    }
    closePeer();
}

bool ScriptedKestroSSH::sessionReadEverything() const {
    if (sessionSocket_ >= 0) {
        return true; // no session took its end: nobody reads
    }
    if (peerSocket_ < 0) {
        // Closed by the test: the session has read the end once it closed its own end.
        struct stat status {};
        return ::fstat(sessionSocketNumber_, &status) != 0 || status.st_ino != sessionSocketInode_;
    }
    // For a unix stream socket, the bytes sent that the other end has not read yet.
    int unread = 0;
    return ::ioctl(peerSocket_, TIOCOUTQ, &unread) == 0 && unread == 0;
}

namespace {

// True when no thread of this process but the calling one is running: the
// session's socket thread has finished handing what it read to the main queue.
bool otherThreadsAreWaiting() {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(self)) {
            continue;
        }
        std::ifstream statFile(task.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') {
            return false;
        }
    }
    return true;
}

} // namespace

bool waitUntilDelivered(std::chrono::milliseconds limit) {
    // Done when, after the main loop has run what it had, every session has read
    // its peer's bytes, no other thread is still at work (handing something to
    // the main queue) and the main queue has nothing new: the work a message
    // starts goes back and forth between the main queue and the socket's queue.
    return waitFor(
        [] {
            runPendingEvents();
            return std::all_of(livingPeers().begin(), livingPeers().end(),
                               [](const ScriptedKestroSSH* peer) { return peer->sessionReadEverything(); }) &&
                   otherThreadsAreWaiting() && !g_main_context_pending(g_main_context_default());
        },
        limit);
}

int ScriptedKestroSSH::takeSessionSocket() { return std::exchange(sessionSocket_, -1); }

std::optional<KestroSSHClientMessage> ScriptedKestroSSH::next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (buffer_.size() >= 4) {
            uint32_t length = (uint32_t(buffer_[0]) << 24) | (uint32_t(buffer_[1]) << 16) |
                              (uint32_t(buffer_[2]) << 8) | buffer_[3];
            if (buffer_.size() >= 4 + size_t(length)) {
                std::vector<uint8_t> payload(buffer_.begin() + 4, buffer_.begin() + 4 + length);
                buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + length);
                return KestroSSHClientMessage::decode(payload);
            }
        }
        if (std::chrono::steady_clock::now() >= deadline || peerSocket_ < 0) {
            return std::nullopt;
        }
        DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(2));
        pollfd p{peerSocket_, POLLIN, 0};
        if (poll(&p, 1, 3) > 0) {
            uint8_t chunk[65536];
            ssize_t n = ::read(peerSocket_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
    }
}

void ScriptedKestroSSH::send(const KestroSSHServerMessage& message) {
    std::vector<uint8_t> frame = message.frame();
    size_t written = 0;
    while (written < frame.size()) {
        ssize_t n = ::send(peerSocket_, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("peer write failed");
        }
        written += size_t(n);
    }
}

void ScriptedKestroSSH::closePeer() {
    if (peerSocket_ >= 0) {
        ::close(peerSocket_);
        peerSocket_ = -1;
    }
}

bool ScriptedKestroSSH::peerSawEndOfStream(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(2));
        pollfd p{peerSocket_, POLLIN, 0};
        if (poll(&p, 1, 3) > 0) {
            uint8_t chunk[65536];
            ssize_t n = ::read(peerSocket_, chunk, sizeof chunk);
            if (n == 0) {
                return true;
            }
            if (n > 0) {
                buffer_.insert(buffer_.end(), chunk, chunk + n);
            }
        }
    }
    return false;
}

bool ScriptedKestroSSH::sessionClosedItsEnd(std::chrono::milliseconds timeout) {
    if (peerSocket_ >= 0) {
        return peerSawEndOfStream(timeout);
    }
    return DispatchQueue::runMainUntil([this] { return sessionReadEverything(); }, timeout);
}

bool endSession(BrowserSession& session, ScriptedKestroSSH& peer, bool immediate) {
    session.tearDown(immediate);
    const bool closed = peer.sessionClosedItsEnd();
    runPendingEvents();
    return closed;
}

bool ScriptedKestroSSH::sessionClosedWhileUnread(std::chrono::milliseconds timeout) {
    return DispatchQueue::runMainUntil(
        [&] {
            pollfd p{peerSocket_, 0, 0};
            return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
        },
        timeout);
}

SavedServer makeSavedServer(const std::string& hostname, std::optional<std::string> username,
                            SavedServer::AuthenticationMethod method) {
    SavedServer server;
    server.hostname = hostname;
    server.username = std::move(username);
    server.authentication.method = method;
    return server;
}

std::shared_ptr<BrowserSession> makeAttachedSession(ScriptedKestroSSH& peer, const SavedServer& server,
                                                    std::optional<std::string> password,
                                                    BrowserSession::PassphrasePromptHandler handler) {
    // A process that is surely alive for the whole test: this one.
    auto session =
        blockOn(BrowserSession::createAttached(SessionServices{}, server, std::move(password),
                                               std::move(handler), peer.takeSessionSocket(), getpid()));
    // A scripted agent answers only what its test sends: a test of the session's
    // check that the agent still answers turns it on for itself.
    session->agentAnswerTimeout = std::nullopt;
    return session;
}

namespace {
struct TemporaryDefaultsFolder {
    TemporaryDirectory folder{"wendar-defaults-"};
    const std::string path = folder.path();
    TemporaryDefaultsFolder() {
        setenv("XDG_CONFIG_HOME", path.c_str(), 1);
        // Favicons and downloaded repositories go below the cache folder.
        setenv("XDG_CACHE_HOME", (path + "/cache").c_str(), 1);
        // No repository: sessions load no catalogue and never reach the network.
        // Tests of backends store their own list.
        UserDefaults::standard().set(DefaultsValue(DefaultsValue::Array{}), "BackendRepositoryURLs");
    }
    ~TemporaryDefaultsFolder() {
        // The defaults write in the background: what is still on its way lands
        // before the folder goes.
        UserDefaults::standard().synchronize();
    }
};
} // namespace

void useTemporaryDefaults() { static TemporaryDefaultsFolder folder; }

void withoutServices() { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wendar-test-bus", 1); }

} // namespace wendar::test
