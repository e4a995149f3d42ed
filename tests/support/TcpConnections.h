#pragma once

#include <cstddef>
#include <vector>

namespace wendar::test {

// A TCP connection of this network namespace, as /proc/net/tcp tells it.
struct TcpConnection {
    int remotePort = 0;
    // The kernel's state number: 1 established, 2 SYN sent, ...
    int state = 0;
    // Bytes not yet acknowledged by the peer (sent or not).
    size_t sendQueue = 0;
    int localPort = 0;
    // For a listener: the connections that wait to be taken.
    size_t receiveQueue = 0;
};

// The IPv4 TCP connections (and listeners) of this network namespace.
std::vector<TcpConnection> tcpConnections();

} // namespace wendar::test
