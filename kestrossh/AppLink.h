#pragma once

#include "shared/sshprotocol/KestroSSHClientMessage.h"
#include "shared/sshprotocol/KestroSSHServerMessage.h"
#include "shared/sshprotocol/KestroSSHSocketMessageError.h"
#include "kestrossh/EventLoop.h"
#include "kestrossh/PrivateKeyMaterial.h"

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace wendar::kestrossh {

// KestroSSH's end of the socket pair to the application: cuts incoming bytes
// into frames and decodes them, frames and queues outgoing messages and writes
// them as the socket accepts them. Lives on the event loop's thread.
class AppLink {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void handleClientMessage(KestroSSHClientMessage message) = 0;
        // A payload that is not a whole message; the error says why.
        virtual void handleUndecodableMessage(std::span<const uint8_t> payload,
                                              const KestroSSHSocketMessageError& error) = 0;
        // End of stream, or a read or write error: the application is gone.
        // Called from the loop, never from inside send().
        virtual void handleAppGone() = 0;
    };

    AppLink(EventLoop& loop, int fd, Delegate& delegate);
    ~AppLink();
    AppLink(const AppLink&) = delete;
    AppLink& operator=(const AppLink&) = delete;

    // Queues one message; never blocks. A message that cannot be encoded is
    // logged and dropped (callers build only encodable messages).
    void send(const KestroSSHServerMessage& message);
    // Bytes queued but not yet taken by the socket: producers of bulk data
    // (the agent channel) hold back while this is large.
    size_t pendingOutputBytes() const { return pendingBytes_; }
    bool isOpen() const { return fd_ >= 0; }
    void close();
    // While held, no further request is read or decoded: the agent channel has
    // as many of the application's bytes as it may buffer. The socket is still
    // watched for the application's hang-up. Releasing goes on with what was
    // read already.
    void holdIntake(bool held);
    bool intakeHeld() const { return intakeHeld_; }
    // Requests that the application sent and that wait to be read or handled.
    bool hasRequestsWaiting() const;

    // While more than this many bytes of replies wait to be written, no further
    // request is read or decoded: an application that sends and never reads
    // cannot make the reply queue grow without a bound. Reading resumes when
    // the queue drains below it.
    static constexpr size_t maximumPendingOutputBytes = 4 * 1024 * 1024;
    // The same for many small replies, whose bookkeeping costs more than their bytes.
    static constexpr size_t maximumPendingOutputFrames = 16 * 1024;

private:
    void handleEvents(short revents);
    void readAvailable();
    void processFrames();
    void writePending();
    void updateInterest();
    void fail();

    EventLoop& loop_;
    int fd_;
    Delegate& delegate_;
    EventLoop::WatchId watchId_ = 0;
    EventLoop::TimerId goneTimer_ = 0;
    bool readingPaused() const {
        return intakeHeld_ || pendingBytes_ > maximumPendingOutputBytes ||
               outgoing_.size() > maximumPendingOutputFrames;
    }
    bool intakeHeld_ = false;

    // Requests carry private keys, passphrases and passwords: the read buffers
    // are wiped when bytes leave them, and their storage when it is given back.
    WipedBytes readBuffer_;
    WipedBytes incoming_;
    size_t incomingOffset_ = 0;
    std::deque<std::vector<uint8_t>> outgoing_;
    size_t outgoingOffset_ = 0; // into outgoing_.front()
    size_t pendingBytes_ = 0;
};

} // namespace wendar::kestrossh
