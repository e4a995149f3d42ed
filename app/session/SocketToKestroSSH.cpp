/*
 * Carries the binary protocol over a non-blocking socket as frames of a 4-byte big-endian length
 * followed by the encoded message. Outgoing frames gather in pendingWriteBuffer_, which a write
 * source drains while resumed and suspends on when empty, releasing flush waiters as it shrinks. A
 * read source fills incomingBuffer_, whose complete frames are decoded and posted to the delegate
 * on the main queue. Read and write failures close the link and then tell the delegate.
 */
#include "app/session/SocketToKestroSSH.h"

#include "shared/sshprotocol/KestroSSHSocketMessageError.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wendar {

namespace {
// The most that one write event hands to the socket.
constexpr size_t maximumSendBytes = 256 * 1024;
} // namespace

std::shared_ptr<SocketToKestroSSH> SocketToKestroSSH::make() {
    return std::make_shared<SocketToKestroSSH>(ConstructionKey());
}

SocketToKestroSSH::SocketToKestroSSH(ConstructionKey)
    : q_(std::make_unique<DispatchQueue>("dev.zorvane.kestrossh.socket.browser")) {}

SocketToKestroSSH::~SocketToKestroSSH() {
    // Releasing the sources cancels them; the descriptor belongs to whoever calls close().
    readSource_.reset();
    writeSource_.reset();
}

void SocketToKestroSSH::attach(int socketFD) {
    // Tears down any previous descriptor and its sources first, so attaching twice closes the
    // older socket.
    close();
    int flags = fcntl(socketFD, F_GETFL);
    if (flags != -1) {
        fcntl(socketFD, F_SETFL, flags | O_NONBLOCK);
    }
    socketFD_ = socketFD;
    startReadSource();
    // The write source is made but not resumed here; enqueueFrame resumes it once there is
    // something to write.
    startWriteSource();
}

void SocketToKestroSSH::setDelegate(std::weak_ptr<SocketToKestroSSHDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void SocketToKestroSSH::send(const KestroSSHClientMessage& message) {
    if (socketFD_ < 0) {
        throw SocketToKestroSSHError::disconnected();
    }
    std::vector<uint8_t> frame = framed(message);
    // Encoding happens before the hold check, so a message that cannot be encoded throws even
    // while it would be held. Only agent data is held; every other message is queued at once,
    // passing the open stream.
    if (agentDataStreamOpen_ && message.getIf<KestroSSHClientMessage::KestroAgentData>()) {
        // After the stream's last part: no agent line may fall between its parts.
        heldAgentDataFrames_.push_back(std::move(frame));
        return;
    }
    enqueueFrame(std::move(frame));
}

std::vector<uint8_t> SocketToKestroSSH::framed(const KestroSSHClientMessage& message) {
    std::vector<uint8_t> payload = message.encode();
    const auto length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> frame;
    frame.reserve(4 + payload.size());
    // Big-endian length: a 300-byte payload gives the prefix 00 00 01 2C.
    frame.push_back(uint8_t(length >> 24));
    frame.push_back(uint8_t(length >> 16));
    frame.push_back(uint8_t(length >> 8));
    frame.push_back(uint8_t(length));
    frame.insert(frame.end(), payload.begin(), payload.end());
    wipeBytes(payload);
    return frame;
}

void SocketToKestroSSH::openAgentDataStream() {
    if (socketFD_ < 0) {
        throw SocketToKestroSSHError::disconnected();
    }
    agentDataStreamOpen_ = true;
}

void SocketToKestroSSH::sendAgentDataStreamPart(std::vector<uint8_t> bytes) {
    if (socketFD_ < 0) {
        throw SocketToKestroSSHError::disconnected();
    }
    // Goes straight to enqueueFrame rather than through send(), so the stream's own parts are
    // never held back.
    enqueueFrame(framed(KestroSSHClientMessage::KestroAgentData{std::move(bytes)}));
}

void SocketToKestroSSH::closeAgentDataStream() {
    agentDataStreamOpen_ = false;
    auto held = std::move(heldAgentDataFrames_);
    // The moved-from vector is cleared explicitly so it is certainly empty for the next stream.
    heldAgentDataFrames_.clear();
    for (auto& frame : held) {
        if (socketFD_ >= 0) {
            enqueueFrame(std::move(frame));
        }
    }
}

void SocketToKestroSSH::close() {
    // Sources are cancelled and released before the descriptor is closed, and socketFD_ becomes -1
    // so handlers already queued return at their first check; a second close() finds nothing left
    // to release.
    if (readSource_) {
        readSource_->cancel();
        readSource_.reset();
    }
    if (writeSource_) {
        writeSource_->cancel();
        writeSource_.reset();
    }
    if (socketFD_ >= 0) {
        ::close(socketFD_);
        socketFD_ = -1;
    }
    wipeBytes(pendingWriteBuffer_);
    incomingBuffer_.clear();
    heldAgentDataFrames_.clear();
    // Runs with socketFD_ at -1, so every waiting flush is called, whatever its threshold.
    notifyFlushWaiters();
}

void SocketToKestroSSH::flush(std::function<void()> done, size_t allowedPendingBytes) {
    // Example: with 10 bytes pending, flush(done) waits, while flush(done, 10) calls done at once.
    if (socketFD_ < 0 || pendingWriteBuffer_.size() <= allowedPendingBytes) {
        done();
        return;
    }
    flushWaiters_.push_back({allowedPendingBytes, std::move(done)});
}

void SocketToKestroSSH::notifyFlushWaiters() {
    // The done callbacks run only after erase_if has finished, so one that calls flush() or
    // close() does not change flushWaiters_ while it is being walked.
    std::vector<std::function<void()>> ready;
    std::erase_if(flushWaiters_, [&](FlushWaiter& waiter) {
        if (socketFD_ >= 0 && pendingWriteBuffer_.size() > waiter.allowedPendingBytes) {
            return false;
        }
        ready.push_back(std::move(waiter.done));
        return true;
    });
    for (auto& done : ready) {
        done();
    }
}

std::unique_ptr<SafeDispatchSource> SocketToKestroSSH::makeSource(std::shared_ptr<DispatchSource> source,
                                                                  void (SocketToKestroSSH::*handler)()) {
    // The handler holds the link weakly: once released, its events are ignored.
    std::weak_ptr<SocketToKestroSSH> weakSelf = weak_from_this();
    // One wrapper serves both handlers through the member pointer; the lock keeps the link alive
    // for one event.
    source->setEventHandler([weakSelf, handler] {
        if (auto self = weakSelf.lock()) {
            (self.get()->*handler)();
        }
    });
    return std::make_unique<SafeDispatchSource>(std::move(source), false);
}

void SocketToKestroSSH::startReadSource() {
    if (socketFD_ < 0) {
        return;
    }
    readSource_ = makeSource(DispatchSource::makeRead(socketFD_, *q_), &SocketToKestroSSH::handleReadable);
    readSource_->resume();
}

void SocketToKestroSSH::startWriteSource() {
    if (socketFD_ < 0) {
        return;
    }
    writeSource_ = makeSource(DispatchSource::makeWrite(socketFD_, *q_), &SocketToKestroSSH::handleWritable);
}

void SocketToKestroSSH::enqueueFrame(std::vector<uint8_t> frame) {
    if (frame.empty()) {
        return;
    }
    // Frames carry passwords and keys: no copy of them is left behind in freed memory.
    reserveWithoutCopies(pendingWriteBuffer_, frame.size());
    pendingWriteBuffer_.insert(pendingWriteBuffer_.end(), frame.begin(), frame.end());
    wipeBytes(frame);
    // Resumed only when suspended, as handleWritable suspends it once the buffer drains.
    if (writeSource_ && !writeSource_->isResumed()) {
        writeSource_->resume();
    }
}

void SocketToKestroSSH::handleWritable() {
    if (socketFD_ < 0 || pendingWriteBuffer_.empty()) {
        return;
    }
    ssize_t written;
    do {
        // MSG_NOSIGNAL: a peer that has gone must come back as EPIPE, not end the process.
        // A bounded piece per event: those waiting for the buffer to shrink hear of it
        // while the rest is still to go, even when the reader takes all it is given.
        written = ::send(socketFD_, pendingWriteBuffer_.data(), std::min(pendingWriteBuffer_.size(), maximumSendBytes),
                         MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    // Example: with 300 KiB pending, at most 256 KiB go in one call; if all are taken, 44 KiB
    // remain and a waiter allowing 64 KiB is released now.
    if (written > 0) {
        // The sent bytes go, and so do the copies that moving the rest down leaves at the end.
        const size_t sent = static_cast<size_t>(written);
        const size_t left = pendingWriteBuffer_.size() - sent;
        std::memmove(pendingWriteBuffer_.data(), pendingWriteBuffer_.data() + sent, left);
        explicit_bzero(pendingWriteBuffer_.data() + left, sent);
        pendingWriteBuffer_.resize(left);
        // Suspended when empty, so a socket that stays writable does not keep firing events with
        // nothing to send.
        if (pendingWriteBuffer_.empty() && writeSource_) {
            writeSource_->suspend();
        }
        if (!flushWaiters_.empty()) {
            notifyFlushWaiters();
        }
        return;
    }
    // The socket buffer is full: the next write event retries with the same bytes.
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    // A zero-byte write or any other error ends the link; errno is shown as 0 for a zero return.
    std::printf("BrowserSession: Failed to send socket message to KestroSSH (errno %d)\n", written == 0 ? 0 : errno);
    std::fflush(stdout);
    closeAfterFailure();
}

void SocketToKestroSSH::handleReadable() {
    if (socketFD_ < 0) {
        return;
    }
    uint8_t buffer[4096];
    // Drains every byte available in this event, stopping only when the non-blocking read would
    // block, ends or fails.
    for (;;) {
        ssize_t n = ::read(socketFD_, buffer, sizeof buffer);
        if (n > 0) {
            incomingBuffer_.insert(incomingBuffer_.end(), buffer, buffer + n);
            processIncomingBuffer();
            // processIncomingBuffer may close the link on an oversized frame; reading then stops.
            if (socketFD_ < 0) {
                return;
            }
            continue;
        }
        if (n == 0) {
            std::printf("BrowserSession: KestroSSH socket closed\n");
            std::fflush(stdout);
            closeAfterFailure();
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        }
        std::printf("BrowserSession: Socket read error from KestroSSH (errno %d)\n", errno);
        std::fflush(stdout);
        closeAfterFailure();
        return;
    }
}

void SocketToKestroSSH::processIncomingBuffer() {
    size_t offset = 0;
    // Frames are walked by offset and the consumed prefix erased once at the end. Example: 00 00
    // 00 05, five payload bytes, then 00 00 give one message at offset 9 and leave two bytes for
    // the next read.
    while (incomingBuffer_.size() - offset >= 4) {
        const uint8_t* p = incomingBuffer_.data() + offset;
        const uint64_t length = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
        // Checked on the header alone, before the payload arrives, so an oversized length is
        // refused as soon as its four bytes are in.
        if (length > KestroSSHServerMessage::maximumFrameLength) {
            // A broken KestroSSH must not make the application buffer up to 4 GiB;
            // the stream cannot be read in step after it, so the link ends.
            std::printf("BrowserSession: Refused a frame of %llu bytes from KestroSSH (at most %u bytes)\n",
                        static_cast<unsigned long long>(length), KestroSSHServerMessage::maximumFrameLength);
            std::fflush(stdout);
            closeAfterFailure();
            return;
        }
        if (incomingBuffer_.size() - offset - 4 < length) {
            break;
        }
        std::span<const uint8_t> payload(p + 4, size_t(length));
        // Advanced before decoding, so a frame that fails to decode is skipped and the following
        // frames are still read.
        offset += 4 + size_t(length);
        try {
            KestroSSHServerMessage message = KestroSSHServerMessage::decode(payload);
            std::shared_ptr<SocketToKestroSSHDelegate> delegate = delegate_.lock();
            if (!delegate) {
                // With no delegate the message is dropped but unframing goes on, keeping the
                // stream in step.
                continue;
            }
            // Each message is posted separately, in frame order, and holds a shared owner of the
            // delegate until it runs.
            DispatchQueue::main().async(
                [delegate, message = std::move(message)] { delegate->handleServerMessage(message); });
        } catch (const KestroSSHSocketMessageError& error) {
            std::printf("BrowserSession: Failed to decode socket message: %s\n", error.text().c_str());
            std::fflush(stdout);
        }
    }
    incomingBuffer_.erase(incomingBuffer_.begin(), incomingBuffer_.begin() + offset);
}

void SocketToKestroSSH::closeAfterFailure() {
    // Closing first clears the buffers and stops both sources before the owner is told.
    close();
    if (std::shared_ptr<SocketToKestroSSHDelegate> delegate = delegate_.lock()) {
        // Queued after every message already handed over, so the owner sees them first.
        DispatchQueue::main().async([delegate] { delegate->handleSocketClosed(); });
    }
}

} // namespace wendar
