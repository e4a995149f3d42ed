#include "bench/LoopbackTargets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendar::bench {

TargetServer::TargetServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0, so bind picks a free port, which getsockname then reads back into port_.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 128) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        while (true) {
            // A failed accept while not stopping is retried, for example after an interruption.
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (stopping_) {
                    return;
                }
                continue;
            }
            int yes = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            std::thread([this, client] {
                // A handler that throws still reaches the close below, and the detached thread
                // ends quietly.
                try {
                    handle_(client);
                } catch (const std::exception&) {
                    // The client went away; nothing to serve any more.
                }
                ::close(client);
            }).detach();
        }
    });
}

TargetServer::~TargetServer() {
    // This must be set before shutdown: otherwise the accept that fails afterwards is retried and
    // join never returns.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
}

void sendExactly(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error that is thrown, not a SIGPIPE that ends
        // the process.
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
}

bool receiveExactly(int fd, void* data, size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Both end of stream and an error give false; the bytes read so far stay in data.
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

uint64_t drain(int fd) {
    std::atomic<uint64_t> counted{0};
    drainCounting(fd, counted);
    return counted;
}

void drainCounting(int fd, std::atomic<uint64_t>& counted) {
    // One 1 MiB buffer per thread, reused by every drain on that thread, so connections allocate
    // nothing.
    static thread_local std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // Adding each piece as it arrives lets another thread follow progress while the drain is
        // still running.
        counted += static_cast<uint64_t>(n);
    }
}

void echo(int fd) {
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sendExactly(fd, buffer, static_cast<size_t>(n));
    }
}

} // namespace wendar::bench
