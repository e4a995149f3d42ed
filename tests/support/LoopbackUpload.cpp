/*
 * Connects to a loopback port and sends 64 KiB blocks of 'u' from a worker thread. The thread
 * stops when stop_ is set, when the optional size has been sent (it then shuts down its write
 * side), or when a send fails. A non-blocking socket with a 100 ms poll means the thread sees
 * stop_ within about that time, and the atomic sent_ can be read from other threads.
 */
#include "tests/support/LoopbackUpload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace wendar::test {

namespace {

int connectNonBlocking(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect runs blocking, before O_NONBLOCK is set, so a refused port throws here and not
    // in the thread.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The error text is saved first because close could change errno.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + reason);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

} // namespace

LoopbackUpload::LoopbackUpload(int port, std::optional<uint64_t> size)
    : fd_(connectNonBlocking(port)), size_(size) {
    thread_ = std::thread([this] { run(); });
}

LoopbackUpload::~LoopbackUpload() {
    // Join before close, so the thread never sends on a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void LoopbackUpload::run() {
    const std::string block(64 * 1024, 'u');
    while (!stop_) {
        if (size_ && sent_ == *size_) {
            ::shutdown(fd_, SHUT_WR);
            return;
        }
        // With size 100000, the pieces are 65536 and then 34464; after that sent_ equals the size
        // and the write side is shut down.
        const uint64_t piece = size_ ? std::min<uint64_t>(block.size(), *size_ - sent_) : block.size();
        const ssize_t n = ::send(fd_, block.data(), piece, MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += uint64_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Any other error ends the thread and leaves sent_ as it is; MSG_NOSIGNAL turns a
            // closed peer into an error instead of SIGPIPE.
            return;
        } else {
            // When the buffer is full (EAGAIN) or nothing was sent, the thread waits until the
            // socket is writable.
            pollfd writable{fd_, POLLOUT, 0};
            ::poll(&writable, 1, 100); // also looks at stop_ now and then
        }
    }
}

} // namespace wendar::test
