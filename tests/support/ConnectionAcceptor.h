#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace wendar::test {

// Accepts the connections of a listening socket on a thread of its own and
// hands each one's descriptor to onConnection, on that thread, until it goes.
// It owns the listening socket: when it goes it stops accepting (a connection
// that comes meanwhile is closed), waits for its thread and closes the socket.
// While the process has no descriptor left it waits for the test to free some.
class ConnectionAcceptor {
public:
    ConnectionAcceptor(int listeningDescriptor, std::function<void(int connection)> onConnection);
    ~ConnectionAcceptor();
    ConnectionAcceptor(const ConnectionAcceptor&) = delete;
    ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

private:
    int listening_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace wendar::test
