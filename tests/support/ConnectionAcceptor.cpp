/*
 * Runs one thread that blocks in accept4 and passes each new connection to the callback. The
 * destructor raises stopping_, shuts the listening socket down to wake that accept, joins the
 * thread and only then closes the socket.
 */
#include "tests/support/ConnectionAcceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace wendar::test {

ConnectionAcceptor::ConnectionAcceptor(int listeningDescriptor,
                                       std::function<void(int connection)> onConnection)
    : listening_(listeningDescriptor) {
    thread_ = std::thread([this, onConnection = std::move(onConnection)] {
        while (true) {
            const int connection = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            // Checked after accept returns, so a connection taken during shutdown is closed
            // instead of handed on.
            if (stopping_) {
                if (connection >= 0) {
                    close(connection);
                }
                return;
            }
            if (connection >= 0) {
                onConnection(connection);
            } else if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    });
}

ConnectionAcceptor::~ConnectionAcceptor() {
    stopping_ = true;
    // Wakes the waiting accept, which then fails.
    shutdown(listening_, SHUT_RDWR);
    thread_.join();
    close(listening_);
}

} // namespace wendar::test
