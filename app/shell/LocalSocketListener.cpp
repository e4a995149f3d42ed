/*
 * Runs a listening socket on its own serial queue. start() gets a descriptor from the socket
 * source, duplicates it, and hands it to the queue. There beginAccepting makes it non-blocking and
 * arms a read source. Each read event calls accept4 until it would block, checks each peer's uid,
 * and passes accepted descriptors to onConnection_. listenerFD_ and acceptSource_ are touched only
 * on the queue, through sync or directly when already on it.
 */
#include "app/shell/LocalSocketListener.h"

#include "platform/ipc/IpcError.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace wendar {

LocalSocketListener::LocalSocketListener(std::string queueLabel, std::string logPrefix, SocketSource socketSource,
                                         std::function<void(int)> onConnection)
    : queue_(std::make_shared<DispatchQueue>(std::move(queueLabel))), logPrefix_(std::move(logPrefix)),
      socketSource_(std::move(socketSource)), onConnection_(std::move(onConnection)) {}

LocalSocketListener::~LocalSocketListener() {
    // Inside its own serial queue, sync would wait on itself, so stopOnQueue runs directly.
    if (queue_->isCurrent()) {
        stopOnQueue();
        // A queue cannot end its own thread: the last reference goes on the main queue.
        DispatchQueue::main().async([queue = std::move(queue_)] {});
    } else {
        queue_->sync([this] { stopOnQueue(); });
    }
}

Task<void> LocalSocketListener::start() {
    // The earlier socket is closed first, so a failed start leaves the listener stopped instead of
    // on the old socket.
    stop();
    int descriptor = -1;
    try {
        descriptor = co_await createSocketViaXPC();
    } catch (const std::exception& error) {
        std::cout << logPrefix_ << ": Failed to create socket: " << error.what() << std::endl;
        co_return;
    }
    // sync lets the lambda take descriptor by reference, and isListening() is true once start
    // returns.
    queue_->sync([&] { beginAccepting(descriptor); });
    std::cout << logPrefix_ << ": Listening" << std::endl;
}

void LocalSocketListener::stop() {
    queue_->sync([this] { stopOnQueue(); });
}

bool LocalSocketListener::isListening() {
    bool listening = false;
    queue_->sync([&] { listening = listenerFD_ >= 0; });
    return listening;
}

Task<int> LocalSocketListener::createSocketViaXPC() {
    ipc::FileHandle handle = co_await socketSource_();
    if (!handle.isValid()) {
        throw ipc::IpcError(logPrefix_, -1, "No file handle returned");
    }
    // Our own copy: the handle closes its descriptor when it goes.
    int descriptor = fcntl(handle.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        throw ipc::IpcError(logPrefix_, errno, std::string("dup: ") + std::strerror(errno));
    }
    co_return descriptor;
}

void LocalSocketListener::beginAccepting(int listeningFD) {
    // Closes any socket installed since start()'s own stop, so the old descriptor does not leak.
    stopOnQueue();
    listenerFD_ = listeningFD;
    int flags = fcntl(listenerFD_, F_GETFL);
    if (flags != -1) {
        // With a non-blocking socket, the loop in acceptConnections ends on EAGAIN instead of
        // waiting in accept().
        fcntl(listenerFD_, F_SETFL, flags | O_NONBLOCK);
    }
    auto source = DispatchSource::makeRead(listenerFD_, *queue_);
    // Cancelled (and so silent) before this object goes.
    source->setEventHandler([this] { acceptConnections(); });
    acceptSource_ = std::make_unique<SafeDispatchSource>(source, false);
    acceptSource_->resume();
}

void LocalSocketListener::stopOnQueue() {
    if (acceptSource_) {
        acceptSource_->cancel();
        acceptSource_.reset();
    }
    if (listenerFD_ >= 0) {
        close(listenerFD_);
        listenerFD_ = -1;
    }
}

void LocalSocketListener::acceptConnections() {
    // Takes every ready connection in one event. The loop ends on EAGAIN, on another accept error
    // after logging it, or once the socket is closed.
    while (listenerFD_ >= 0) {
        int connection = accept4(listenerFD_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                std::cout << logPrefix_ << ": accept() failed " << errno << std::endl;
            }
            return;
        }
        // Another user of this machine must never reach a session of ours.
        ucred peer{};
        socklen_t length = sizeof peer;
        // A failed getsockopt refuses the peer too; peer then stays zeroed, so the log shows uid
        // 0.
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
            std::cout << logPrefix_ << ": Refused connection of uid " << peer.uid << std::endl;
            close(connection);
            continue;
        }
        // The accepted descriptor now belongs to onConnection_.
        onConnection_(connection);
    }
}

} // namespace wendar
