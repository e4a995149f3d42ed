#pragma once

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/SafeDispatchSource.h"
#include "platform/dispatch/Task.h"
#include "platform/ipc/FileHandle.h"

#include <functional>
#include <memory>
#include <string>

namespace wendar {

// The part that the application's two local socket listeners share: a serial
// queue of their own, the listening socket that the processes service creates
// for them, and the accepting of its connections.
//
// The listening descriptor is made non-blocking and accepted only while
// connections are ready, so the queue never sits in accept(). Only peers that
// run as this process's user are handed on; others are closed at once.
// Accepted descriptors are non-blocking and close-on-exec; onConnection gets
// them on the queue and owns them.
//
// start() runs on the main queue; stop() and isListening() on any thread but the
// listener's own queue.
class LocalSocketListener {
public:
    using SocketSource = std::function<Task<ipc::FileHandle>()>;

    // logPrefix starts every log line and is the domain of the listener's own errors.
    LocalSocketListener(std::string queueLabel, std::string logPrefix, SocketSource socketSource,
                        std::function<void(int)> onConnection);
    ~LocalSocketListener();

    LocalSocketListener(const LocalSocketListener&) = delete;
    LocalSocketListener& operator=(const LocalSocketListener&) = delete;

    DispatchQueue& queue() { return *queue_; }
    const std::string& logPrefix() const { return logPrefix_; }

    // Replaces any earlier socket with a new one from the socket source.
    Task<void> start();
    void stop();
    bool isListening();

private:
    Task<int> createSocketViaXPC();
    void beginAccepting(int listeningFD);
    void stopOnQueue();
    void acceptConnections();

    std::shared_ptr<DispatchQueue> queue_;
    std::string logPrefix_;
    SocketSource socketSource_;
    std::function<void(int)> onConnection_;
    int listenerFD_ = -1;
    std::unique_ptr<SafeDispatchSource> acceptSource_;
};

} // namespace wendar
