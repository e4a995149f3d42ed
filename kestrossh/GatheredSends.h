#pragma once

#include <cstddef>

namespace wendar::kestrossh {

// While one of these is open, what the process sends on one socket (the SSH
// connection's) is kept in a buffer of the process's own instead of going to
// the kernel packet by packet, and it leaves in one send when the scope ends.
// libssh sends every packet with a system call of its own, after a poll of the
// socket for each packet after the first, and each such send becomes a TCP
// segment that wakes the server: with many channels that each send a little
// in a loop round, those calls cost more than the bytes they carry.
//
// It works by standing in for the C library's send and poll in this
// executable (for every other socket, and outside a scope, they forward to
// the next definitions: a preloaded library's, else the C library's). Inside a scope, a poll of that socket alone for room to
// write is answered at once (the bytes only go to the buffer); one that also
// waits to read gets no readable event, which the loop's own poll reports
// next. What the kernel does not take when the scope ends waits, in order,
// ahead of whatever is sent on the socket later, and leaves with flush(). A
// send never fails or takes part of its bytes in between: libssh takes
// either for a broken connection. A failure of the socket shows at the next
// send on it.
//
// Only the loop's thread sends on the socket, and one socket at a time is
// watched: a scope for another one gathers nothing. Sanitizer builds keep the
// sanitizer's interceptors untouched, and there a scope gathers nothing.
class GatheredSends {
public:
    explicit GatheredSends(int fd);
    // Hands what was gathered to the kernel, as much as it takes now.
    ~GatheredSends();
    GatheredSends(const GatheredSends&) = delete;
    GatheredSends& operator=(const GatheredSends&) = delete;

    // Bytes sent on fd that the kernel has not taken yet (gathered, or left
    // waiting for room).
    static size_t waiting(int fd);
    // Sends what waits on fd, as much as the socket takes now; inside a
    // scope, later sends gather again behind it.
    static void flush(int fd);
    // Drops whatever waits on fd, which is about to be closed.
    static void forget(int fd);
    // False where scopes gather nothing (sanitizer builds).
    static bool available();
    // Whether the kernel's socket polls writable, asked of the kernel also
    // inside a scope.
    static bool kernelTakesMore(int fd);

private:
    bool active_ = false;
};

} // namespace wendar::kestrossh
