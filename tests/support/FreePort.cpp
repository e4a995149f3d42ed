#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace wendar::test {

namespace {

class Socket {
public:
    Socket() : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (descriptor_ < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
    }
    ~Socket() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return descriptor_; }
    // Hands the descriptor out and leaves -1, so the destructor no longer closes it.
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

int freeLoopbackPort() {
    Socket socket;
    // Port 0 lets the kernel pick a free port during bind.
    sockaddr_in address = loopback(0);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("cannot bind a loopback port: ") + std::strerror(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
    }
    // The socket closes on return, so this port is free only until another process binds it.
    return ntohs(address.sin_port);
}

LoopbackListener listenOnLoopback(int backlog) {
    Socket socket;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Because || stops at the first failure, errno and the one message come from whichever call
    // failed.
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket.get(), backlog) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("cannot listen on a loopback port: ") + std::strerror(errno));
    }
    // Releasing keeps the listening socket open after Socket is destroyed; the caller must close
    // it.
    return {socket.release(), ntohs(address.sin_port)};
}

bool loopbackPortAccepts(int port) {
    Socket socket;
    sockaddr_in address = loopback(port);
    // The connect blocks; a refusal or any other error gives false.
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

} // namespace wendar::test
