#pragma once

#include "shared/sshprotocol/KestroSSHClientMessage.h"
#include "shared/sshprotocol/KestroSSHServerMessage.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/errors/Error.h"
#include "platform/dispatch/SafeDispatchSource.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace wendar {

// Receives what the link to KestroSSH decodes. Runs on the main queue.
class SocketToKestroSSHDelegate {
public:
    virtual ~SocketToKestroSSHDelegate() = default;
    virtual void handleServerMessage(const KestroSSHServerMessage& message) = 0;
    // The link closed itself (end of stream, read or write error). Lets the owner
    // fail waiting requests at once instead of at its teardown.
    virtual void handleSocketClosed() {}
};

// The one error of the link.
class SocketToKestroSSHError : public Error {
public:
    enum class Case { disconnected };
    static SocketToKestroSSHError disconnected() { return SocketToKestroSSHError(); }
    Case errorCase() const { return Case::disconnected; }
    std::string text() const override { return "disconnected"; }
    const char* what() const noexcept override { return "disconnected"; }
};

// The application's end of the socket to one KestroSSH process: frames, writes,
// reads and unframes the binary protocol and hands each decoded message to the
// delegate on the main queue, in frame order.
//
// Queue: every operation runs on q(); callers on other queues hop there
// (co_await onQueue(link->q(), ...)). Owned through a shared_ptr, because the
// event handlers of its sources hold it weakly.
class SocketToKestroSSH : public std::enable_shared_from_this<SocketToKestroSSH> {
public:
    static std::shared_ptr<SocketToKestroSSH> make();
    // Only make() can name the key: every link is shared from the start.
    class ConstructionKey {
        friend class SocketToKestroSSH;
        explicit ConstructionKey() = default;
    };
    explicit SocketToKestroSSH(ConstructionKey);
    ~SocketToKestroSSH();

    DispatchQueue& q() { return *q_; }

    // REQUIRES: on q(). Makes the descriptor non-blocking and starts reading.
    void attach(int socketFD);
    // REQUIRES: on q(). Held weakly.
    void setDelegate(std::weak_ptr<SocketToKestroSSHDelegate> delegate);
    // REQUIRES: on q(). Queues the framed message; throws SocketToKestroSSHError
    // when closed, KestroSSHSocketMessageError when it cannot be encoded.
    void send(const KestroSSHClientMessage& message);
    // REQUIRES: on q(). Drops both sources, closes the descriptor once, discards
    // whatever was buffered. The delegate stays.
    void close();
    // REQUIRES: on q(). Calls done (on q()) once no more than allowedPendingBytes
    // queued bytes are left to write (every byte, by default), or at once when
    // that is so already or the link is closed; a close calls it too.
    void flush(std::function<void()> done, size_t allowedPendingBytes = 0);

    // REQUIRES: on q(). Opens the link's agent-data stream: until it is closed,
    // agent data given to send() is held back and queued after the stream's own
    // parts, so that the parts of one logical agent message (an install with its
    // package) reach the agent together while other requests pass. One stream at
    // a time. Throws SocketToKestroSSHError when closed.
    void openAgentDataStream();
    // REQUIRES: on q(), a stream open. Queues bytes as the stream's next
    // agent-data message; throws as send() does.
    void sendAgentDataStreamPart(std::vector<uint8_t> bytes);
    // REQUIRES: on q(). Ends the stream and queues what was held back, in order.
    void closeAgentDataStream();

    // For tests, on q().
    int socketFD() const { return socketFD_; }
    size_t pendingWriteByteCount() const { return pendingWriteBuffer_.size(); }
    bool isWriteSourceResumed() const { return writeSource_ && writeSource_->isResumed(); }
    bool isAgentDataStreamOpen() const { return agentDataStreamOpen_; }

private:
    std::unique_ptr<SafeDispatchSource> makeSource(std::shared_ptr<DispatchSource> source,
                                                   void (SocketToKestroSSH::*handler)());
    void startReadSource();
    void startWriteSource();
    void handleReadable();
    void handleWritable();
    std::vector<uint8_t> framed(const KestroSSHClientMessage& message);
    void enqueueFrame(std::vector<uint8_t> frame);
    void processIncomingBuffer();
    void closeAfterFailure();
    void notifyFlushWaiters();

    std::unique_ptr<DispatchQueue> q_;
    int socketFD_ = -1;
    std::unique_ptr<SafeDispatchSource> readSource_;
    std::unique_ptr<SafeDispatchSource> writeSource_;
    std::vector<uint8_t> pendingWriteBuffer_;
    std::vector<uint8_t> incomingBuffer_;
    std::weak_ptr<SocketToKestroSSHDelegate> delegate_;
    struct FlushWaiter {
        size_t allowedPendingBytes;
        std::function<void()> done;
    };
    std::vector<FlushWaiter> flushWaiters_;
    bool agentDataStreamOpen_ = false;
    std::vector<std::vector<uint8_t>> heldAgentDataFrames_;
};

} // namespace wendar
