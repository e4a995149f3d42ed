#include "tests/session/ScriptedKestroSSH.h"

#include "platform/defaults/UserDefaults.h"

#include "platform/dispatch/Task.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace wendar::test {

ScriptedKestroSSH::ScriptedKestroSSH() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    sessionSocket_ = fds[0];
    peerSocket_ = fds[1];
}

ScriptedKestroSSH::~ScriptedKestroSSH() {
    if (sessionSocket_ >= 0) {
        ::close(sessionSocket_);
    }
    closePeer();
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
    return blockOn(BrowserSession::createAttached(server, std::move(password), std::move(handler),
                                                  peer.takeSessionSocket(), getpid()));
}

namespace {
struct TemporaryDefaultsFolder {
    std::string path;
    TemporaryDefaultsFolder() {
        char pattern[] = "/tmp/wendar-defaults-XXXXXX";
        path = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", path.c_str(), 1);
        // No repository: sessions load no catalogue and never reach the network.
        // Tests of backends store their own list.
        UserDefaults::standard().set(DefaultsValue(DefaultsValue::Array{}), "BackendRepositoryURLs");
    }
    ~TemporaryDefaultsFolder() { std::filesystem::remove_all(path); }
};
} // namespace

void useTemporaryDefaults() { static TemporaryDefaultsFolder folder; }

void withoutServices() { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wendar-test-bus", 1); }

} // namespace wendar::test
