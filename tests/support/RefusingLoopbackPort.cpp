#include "tests/support/RefusingLoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace wendar::test {

namespace {

std::runtime_error socketError(const std::string& what) {
    return std::runtime_error("cannot hold a refusing loopback port: " + what + ": " + std::strerror(errno));
}

} // namespace

RefusingLoopbackPort::RefusingLoopbackPort() {
    // No SO_REUSEADDR on either socket: with it, another socket that sets it
    // too could bind the port beside ours.
    for (int attempt = 0; attempt < 100; ++attempt) {
        FileDescriptor ipv4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!ipv4.isValid()) {
            throw socketError("socket");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(ipv4.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(ipv4.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw socketError("bind 127.0.0.1");
        }

        // "localhost" may name ::1 first: the same port is held there too,
        // where the machine has IPv6 loopback at all.
        FileDescriptor ipv6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (ipv6.isValid()) {
            sockaddr_in6 address6{};
            address6.sin6_family = AF_INET6;
            address6.sin6_addr = in6addr_loopback;
            address6.sin6_port = address.sin_port;
            if (::bind(ipv6.get(), reinterpret_cast<sockaddr*>(&address6), sizeof address6) != 0) {
                if (errno == EADDRINUSE) {
                    continue; // taken on ::1 only: another port
                }
                if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) {
                    throw socketError("bind ::1");
                }
                ipv6 = FileDescriptor(-1);
            }
        } else if (errno != EAFNOSUPPORT) {
            throw socketError("socket (IPv6)");
        }
        ipv4_ = std::move(ipv4);
        ipv6_ = std::move(ipv6);
        port_ = ntohs(address.sin_port);
        return;
    }
    throw std::runtime_error("cannot hold a refusing loopback port: every port tried was taken on ::1");
}

} // namespace wendar::test
