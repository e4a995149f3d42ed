/*
 * Drives a KestroSSH process for tests over one end of a Unix socket pair, with each message
 * framed by a 4-byte big-endian length. The constructor starts the child, optionally under prlimit
 * and setpriv, passes it the other end as --socket-fd and sends its stderr to a log file. The send
 * methods write whole frames. readSome fills incoming_, splits off complete frames and queues the
 * decoded server messages in queued_. The receive methods scan queued_ before reading more, so
 * messages a matcher skips stay queued for later calls, and ended_ marks end of stream and stops
 * further reads.
 */
#include "tests/kestrossh/KestroSSHTestClient.h"

#include "shared/sshprotocol/KestroSSHSocketMessageError.h"
#include "tests/support/FileContents.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wendar::test {

namespace {

// Throws when WENDAR_BIN_DIR is unset, so a run outside ctest fails when the client is constructed
// rather than launching some other binary.
std::string kestroSSHPath() {
    const char* folder = std::getenv("WENDAR_BIN_DIR");
    if (!folder) {
        throw std::runtime_error("WENDAR_BIN_DIR is not set (run the test through ctest)");
    }
    return std::string(folder) + "/KestroSSH";
}

} // namespace

KestroSSHTestClient::KestroSSHTestClient() : KestroSSHTestClient(Options{}) {}

KestroSSHTestClient::KestroSSHTestClient(Options options) {
    folder_ = std::make_unique<TemporaryDirectory>("wendar-kestrossh-");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    // The test keeps pair[0]. pair[1] is the end KestroSSH is told about through --socket-fd.
    socket_ = pair[0];
    ChildProcess::Options childOptions;
    childOptions.inheritDescriptors = {pair[1]};
    int leaked = -1;
    // With leakApplicationEnd the child is also handed a duplicate of the test's own end, and that
    // duplicate is closed here once the child has started.
    if (options.leakApplicationEnd) {
        leaked = ::dup(pair[0]);
        childOptions.inheritDescriptors.push_back(leaked);
    }
    childOptions.standardOutput = ChildProcess::Stream::null;
    childOptions.standardError = ChildProcess::Stream::file;
    childOptions.stderrFile = folder_->file("kestrossh.log");
    childOptions.setEnvironment = options.setEnvironment;
    childOptions.unsetEnvironment = options.unsetEnvironment;
    if (const char* debug = std::getenv("KESTROSSH_DEBUG")) {
        childOptions.setEnvironment.emplace_back("KESTROSSH_DEBUG", debug);
    }
    std::vector<std::string> arguments;
    // Wraps the command as prlimit --nofile=soft:hard --, so the pair {64, 128} gives
    // "--nofile=64:128".
    if (options.descriptorLimits) {
        arguments = {"prlimit",
                     "--nofile=" + std::to_string(options.descriptorLimits->first) + ":" +
                         std::to_string(options.descriptorLimits->second),
                     "--"};
    }
    // An explicit runAs wins. Otherwise defaultRunAs applies, which KestroSSHSuite sets to its
    // throwaway account.
    if (!options.runAs) {
        options.runAs = defaultRunAs;
    }
    // Before setpriv switches to the other uid, the folder is made traversable and the log file is
    // created ahead of time with mode 0666, so the log can be written and read across the uid
    // change.
    if (options.runAs) {
        ::chmod(folder_->path().c_str(), 0755);
        std::ofstream(childOptions.stderrFile).flush();
        ::chmod(childOptions.stderrFile.c_str(), 0666);
        arguments.insert(arguments.end(), {"setpriv", "--reuid=" + std::to_string(options.runAs->first),
                                           "--regid=" + std::to_string(options.runAs->second), "--clear-groups",
                                           "--"});
    }
    arguments.push_back(options.executable.empty() ? kestroSSHPath() : options.executable);
    arguments.push_back("--socket-fd");
    arguments.push_back(std::to_string(pair[1]));
    process_ = std::make_unique<ChildProcess>(arguments, childOptions);
    ::close(pair[1]);
    if (leaked >= 0) {
        ::close(leaked);
    }
}

// Closing the socket first gives KestroSSH end of stream and up to five seconds to exit before
// stop is used.
KestroSSHTestClient::~KestroSSHTestClient() {
    closeSocket();
    if (process_) {
        process_->waitFor(std::chrono::seconds(5));
        process_->stop();
    }
}

void KestroSSHTestClient::closeSocket() {
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

void KestroSSHTestClient::send(const KestroSSHClientMessage& message) {
    sendPayload(message.encode());
}

void KestroSSHTestClient::sendTogether(const std::vector<KestroSSHClientMessage>& messages) {
    std::vector<uint8_t> frames;
    for (const KestroSSHClientMessage& message : messages) {
        appendFrame(frames, message.encode());
    }
    writeAll(frames);
}

void KestroSSHTestClient::sendPayload(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame;
    appendFrame(frame, payload);
    writeAll(frame);
}

// A 300-byte payload gets the prefix 00 00 01 2C, high byte first, matching the decoding in
// readSome.
void KestroSSHTestClient::appendFrame(std::vector<uint8_t>& frames, const std::vector<uint8_t>& payload) {
    uint32_t length = static_cast<uint32_t>(payload.size());
    frames.push_back(static_cast<uint8_t>(length >> 24));
    frames.push_back(static_cast<uint8_t>(length >> 16));
    frames.push_back(static_cast<uint8_t>(length >> 8));
    frames.push_back(static_cast<uint8_t>(length));
    frames.insert(frames.end(), payload.begin(), payload.end());
}

// EINTR retries at once, and EAGAIN waits up to one second for POLLOUT before retrying. A zero
// return or any other error throws. MSG_NOSIGNAL makes a closed peer an error here rather than a
// SIGPIPE.
void KestroSSHTestClient::writeAll(const std::vector<uint8_t>& frame) {
    size_t written = 0;
    while (written < frame.size()) {
        ssize_t n = ::send(socket_, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd watch{socket_, POLLOUT, 0};
            ::poll(&watch, 1, 1000);
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(std::string("cannot send to KestroSSH: ") + std::strerror(errno));
        }
        written += static_cast<size_t>(n);
    }
}

// Returns false on timeout, on end of stream, or when already ended or closed. Returns true when
// data arrived or recv hit a retryable error. A zero-byte recv sets ended_, after which every wait
// stops reading.
bool KestroSSHTestClient::readSome(std::chrono::milliseconds timeout) {
    if (ended_ || socket_ < 0) {
        return false;
    }
    pollfd watch{socket_, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
        return false;
    }
    uint8_t buffer[256 * 1024];
    ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        ended_ = true;
        return false;
    }
    incoming_.insert(incoming_.end(), buffer, buffer + n);
    // Takes as many whole frames as are buffered. With 00 00 00 05 followed by only 3 payload
    // bytes, 3 < 5 breaks the loop and the partial frame waits in incoming_ for the next read.
    while (incoming_.size() >= 4) {
        uint32_t length = (uint32_t(incoming_[0]) << 24) | (uint32_t(incoming_[1]) << 16) |
                          (uint32_t(incoming_[2]) << 8) | uint32_t(incoming_[3]);
        if (incoming_.size() - 4 < length) {
            break;
        }
        std::vector<uint8_t> payload(incoming_.begin() + 4, incoming_.begin() + 4 + length);
        incoming_.erase(incoming_.begin(), incoming_.begin() + 4 + length);
        // Frames decoded before a bad one are already queued. The bad frame is turned into a
        // runtime_error carrying the decoder's text.
        try {
            queued_.push_back(KestroSSHServerMessage::decode(payload));
        } catch (const KestroSSHSocketMessageError& error) {
            throw std::runtime_error("KestroSSH sent an undecodable frame: " + error.text());
        }
    }
    return true;
}

KestroSSHServerMessage KestroSSHTestClient::receive(std::chrono::milliseconds timeout) {
    return receiveMatching([](const auto&) { return true; }, timeout);
}

// Returns the first match in arrival order and leaves the others queued. It throws with the log
// once the deadline passes or the stream has ended. Each read waits at most 200 ms, so queued
// messages and the deadline are rechecked often.
KestroSSHServerMessage
KestroSSHTestClient::receiveMatching(const std::function<bool(const KestroSSHServerMessage&)>& matches,
                                     std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        for (auto it = queued_.begin(); it != queued_.end(); ++it) {
            if (matches(*it)) {
                KestroSSHServerMessage message = std::move(*it);
                queued_.erase(it);
                return message;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || ended_) {
            throw std::runtime_error(ended_
                                         ? "KestroSSH closed the socket while a message was awaited\n" + log()
                                         : "no matching message from KestroSSH in time\n" + log());
        }
        readSome(std::min(left, std::chrono::milliseconds(200)));
    }
}

KestroSSHServerMessage KestroSSHTestClient::receiveReply(uint32_t id, std::chrono::milliseconds timeout) {
    return receiveMatching(
        [id](const KestroSSHServerMessage& m) {
            // Passphrase requests carrying the same id are skipped, so they stay queued for the
            // test to answer before the actual reply arrives.
            return replyId(m) == id && !m.getIf<KestroSSHServerMessage::RequestPrivateKeyPassphrase>();
        },
        timeout);
}

// Gathers KestroAgentData chunks until at least count bytes are held, so the result can be longer
// than count if the last chunk overshoots. The 1 ms floor keeps a spent deadline from being passed
// on as zero or negative.
std::vector<uint8_t> KestroSSHTestClient::receiveAgentBytes(size_t count, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> bytes;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        auto chunk = receiveCase<KestroSSHServerMessage::KestroAgentData>(
            std::max(left, std::chrono::milliseconds(1)));
        bytes.insert(bytes.end(), chunk.data.begin(), chunk.data.end());
    }
    return bytes;
}

// True when nothing was queued by the end of the period. An already queued message makes it false
// at once, and end of stream ends the wait early.
bool KestroSSHTestClient::staysQuiet(std::chrono::milliseconds period) {
    auto deadline = std::chrono::steady_clock::now() + period;
    while (queued_.empty() && !ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        readSome(left);
    }
    return queued_.empty();
}

// Queued messages are neither consumed nor checked. Only the ended_ flag decides the result.
bool KestroSSHTestClient::waitForEndOfStream(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        readSome(left);
    }
    return true;
}

std::string KestroSSHTestClient::log() const {
    return fileContents(folder_->file("kestrossh.log"));
}

// Works for any alternative of the variant: it returns the id member of those that have one and
// nullopt for the others.
std::optional<uint32_t> replyId(const KestroSSHServerMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<uint32_t> {
            if constexpr (requires { m.id; }) {
                return m.id;
            } else {
                return std::nullopt;
            }
        },
        message.value);
}

// Copies byte for byte with no encoding step; textOf is its exact inverse.
std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string textOf(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    return bytesOf(fileContents(path));
}

} // namespace wendar::test
