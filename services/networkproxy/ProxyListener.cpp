#include "services/networkproxy/ProxyListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace wendar {

namespace {

// Errors that belong to one waiting connection, or to an interrupted call, not to the listener:
// the next one is tried.
bool isPassingAcceptError(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM || error == ENETDOWN ||
           error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
           error == EOPNOTSUPP || error == ENETUNREACH;
}

} // namespace

ProxyListener::~ProxyListener() {
    if (fd_ >= 0) {
        close(fd_);
    }
    if (spare_ >= 0) {
        close(spare_);
    }
}

int ProxyListener::open() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return errno;
    }
    int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit it: no call for it per connection.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, SOMAXCONN) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return errno;
    }
    // The port the kernel chose, read back by getsockname.
    port_ = ntohs(address.sin_port);
    // If this fails spare_ stays -1, and running out of descriptors then only gives -1 with
    // failure 0.
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return 0;
}

bool ProxyListener::isListening() const {
    int listening = 0;
    socklen_t length = sizeof listening;
    return getsockopt(fd_, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

int ProxyListener::acceptOne(int& failure) {
    failure = 0;
    while (true) {
        int client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client >= 0) {
            return client;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return -1;
        }
        if (isPassingAcceptError(error)) {
            continue;
        }
        if (error == EMFILE || error == ENFILE) {
            // Out of descriptors: take the waiting connection with the spare
            // one and close it, rather than leave it to be reported again
            // without end. One per call; the poll reports the others.
            std::lock_guard lock(spareMutex_);
            if (spare_ >= 0) {
                close(spare_);
                // Blocking mode does not matter: the descriptor is closed at once.
                int dropped = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0) {
                    close(dropped);
                }
                // Opened again for the next shortage.
                spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                return -1;
            }
        }
        // Also reached when no spare is held; failure stays 0.
        if (error == ENOBUFS || error == ENOMEM || error == EMFILE || error == ENFILE) {
            return -1; // the next round tries again
        }
        // Any other error is reported as the end of the listener.
        failure = error;
        return -1;
    }
}

} // namespace wendar
