#include "kestrossh/AppLink.h"

#include "shared/sshprotocol/KestroSSHSocketMessageError.h"
#include "kestrossh/Log.h"

#include <cerrno>
#include <cstring>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace wendar::kestrossh {

namespace {
constexpr size_t readChunk = 256 * 1024;
constexpr size_t maxIovecs = 64;
} // namespace

AppLink::AppLink(EventLoop& loop, int fd, Delegate& delegate) : loop_(loop), fd_(fd), delegate_(delegate) {
    watchId_ = loop_.watch(fd_, POLLIN, [this](short revents) { handleEvents(revents); });
}

AppLink::~AppLink() {
    close();
    if (goneTimer_) {
        loop_.cancelTimer(goneTimer_);
    }
}

void AppLink::close() {
    if (fd_ < 0) {
        return;
    }
    loop_.unwatch(watchId_);
    ::close(fd_);
    fd_ = -1;
    outgoing_.clear();
    pendingBytes_ = 0;
    incoming_.assign(incoming_.size(), 0);
    incoming_.clear();
    incomingOffset_ = 0;
}

void AppLink::send(const KestroSSHServerMessage& message) {
    if (fd_ < 0) {
        return;
    }
    std::vector<uint8_t> frame;
    try {
        frame = message.frame();
    } catch (const KestroSSHSocketMessageError& error) {
        logLine(std::string("dropped ") + message.caseName() + " that cannot be encoded: " + error.text());
        return;
    }
    pendingBytes_ += frame.size();
    outgoing_.push_back(std::move(frame));
    // Write at once: a reply should not wait for the next poll round.
    writePending();
    updateInterest();
}

void AppLink::holdIntake(bool held) {
    if (held == intakeHeld_) {
        return;
    }
    intakeHeld_ = held;
    if (!held && fd_ >= 0 && !readingPaused()) {
        // The requests read before the hold go first.
        processFrames();
    }
    updateInterest();
}

bool AppLink::hasRequestsWaiting() const {
    if (fd_ < 0) {
        return false;
    }
    if (incoming_.size() > incomingOffset_) {
        return true;
    }
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN);
}

void AppLink::handleEvents(short revents) {
    if (intakeHeld_ && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) {
        // The application has gone while its requests were held: nothing it
        // still sent can matter, and the hang-up would be reported at once for ever.
        fail();
        return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        readAvailable();
    }
    if (fd_ >= 0 && (revents & POLLOUT)) {
        bool wasPaused = readingPaused();
        writePending();
        if (fd_ >= 0 && wasPaused && !readingPaused()) {
            // Drained: the requests that were read before the pause go first.
            processFrames();
        }
    }
    if (fd_ >= 0 && (revents & POLLNVAL)) {
        fail();
        return;
    }
    updateInterest();
}

void AppLink::readAvailable() {
    if (readBuffer_.empty()) {
        readBuffer_.resize(readChunk);
    }
    while (fd_ >= 0 && !readingPaused()) {
        ssize_t n = ::read(fd_, readBuffer_.data(), readBuffer_.size());
        if (n > 0) {
            incoming_.insert(incoming_.end(), readBuffer_.data(), readBuffer_.data() + n);
            explicit_bzero(readBuffer_.data(), static_cast<size_t>(n));
            processFrames();
            if (static_cast<size_t>(n) < readBuffer_.size()) {
                return; // drained; poll tells when more arrives
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n < 0) {
            logLine(std::string("read from the application failed: ") + std::strerror(errno));
        }
        fail();
        return;
    }
}

void AppLink::processFrames() {
    while (fd_ >= 0 && !readingPaused() && incoming_.size() - incomingOffset_ >= 4) {
        const uint8_t* p = incoming_.data() + incomingOffset_;
        uint32_t length =
            (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        if (length > KestroSSHClientMessage::maximumFrameLength) {
            logLine("refused a frame of " + std::to_string(length) + " bytes from the application (at most " +
                    std::to_string(KestroSSHClientMessage::maximumFrameLength) + " bytes); closing the link");
            fail();
            return;
        }
        if (incoming_.size() - incomingOffset_ - 4 < length) {
            break;
        }
        std::span<const uint8_t> payload(p + 4, length);
        incomingOffset_ += 4 + size_t(length);
        try {
            delegate_.handleClientMessage(KestroSSHClientMessage::decode(payload));
        } catch (const KestroSSHSocketMessageError& error) {
            delegate_.handleUndecodableMessage(payload, error);
        }
    }
    if (fd_ >= 0 && incomingOffset_ > 0 &&
        (incomingOffset_ == incoming_.size() || incomingOffset_ > incoming_.size() / 2)) {
        // The decoded requests' bytes (secrets among them) are wiped before the
        // rest moves down over them; what moved leaves no copy behind either.
        size_t rest = incoming_.size() - incomingOffset_;
        explicit_bzero(incoming_.data(), incomingOffset_);
        incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<long>(incomingOffset_));
        explicit_bzero(incoming_.data() + rest, incomingOffset_); // the stale tail beyond the new end
        incomingOffset_ = 0;
    }
}

void AppLink::writePending() {
    while (fd_ >= 0 && !outgoing_.empty()) {
        iovec vectors[maxIovecs];
        size_t count = 0;
        for (size_t i = 0; i < outgoing_.size() && count < maxIovecs; ++i) {
            size_t skip = i == 0 ? outgoingOffset_ : 0;
            vectors[count].iov_base = outgoing_[i].data() + skip;
            vectors[count].iov_len = outgoing_[i].size() - skip;
            ++count;
        }
        msghdr header{};
        header.msg_iov = vectors;
        header.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd_, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            logLine(std::string("write to the application failed: ") + std::strerror(errno));
            fail();
            return;
        }
        size_t written = static_cast<size_t>(n);
        pendingBytes_ -= written;
        while (written > 0) {
            size_t left = outgoing_.front().size() - outgoingOffset_;
            if (written >= left) {
                written -= left;
                outgoing_.pop_front();
                outgoingOffset_ = 0;
            } else {
                outgoingOffset_ += written;
                written = 0;
            }
        }
    }
}

void AppLink::updateInterest() {
    if (fd_ >= 0) {
        short events = static_cast<short>((readingPaused() ? 0 : POLLIN) | (outgoing_.empty() ? 0 : POLLOUT));
        // Paused with nothing to write, the socket is still watched for the
        // application's hang-up (poll reports it whatever else is asked), so
        // an application that leaves ends KestroSSH even while it waits.
        loop_.setEvents(watchId_, events != 0 ? events : short(POLLHUP));
    }
}

void AppLink::fail() {
    close();
    // Reported from the loop, not from inside send(): a failing reply must not
    // tear down the connection under the code that is sending it.
    if (!goneTimer_) {
        goneTimer_ = loop_.addTimer(std::chrono::milliseconds(0), [this] { delegate_.handleAppGone(); });
    }
}

} // namespace wendar::kestrossh
