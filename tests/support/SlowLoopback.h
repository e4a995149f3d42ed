#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace wendar::test {

// The slow link of a test program that runs in a network namespace of its own
// (wendar_test's SLOW_LOOPBACK option, support/in-own-slow-loopback.sh): its
// loopback carries at most 1 Mbit/s.

// Why this program cannot meet the slow link here, or nothing when it can: the
// network namespace that in-own-slow-loopback.sh made for it, with the token
// bucket on its loopback. A test that needs the link skips with this reason.
std::optional<std::string> slowLoopbackMissing();

// The bytes that the program's namespace holds for sending on the TCP
// connections to this local port (not yet sent, and sent but not yet
// acknowledged): how far a client of that port has filled the link.
size_t loopbackBytesQueuedTowards(int port);

// Narrows the slow loopback to the TCP connections of one port, as a slow link
// between a client and its server (1 Mbit/s each way, a queue of 40 packets as
// a router keeps), while everything else on the loopback goes at full speed:
// the local ends of a forward then feed the link faster than it drains.
// Limits the whole loopback again when it goes. Throws std::runtime_error when
// the loopback cannot be shaped so.
class SlowLinkOnPort {
public:
    explicit SlowLinkOnPort(int port);
    ~SlowLinkOnPort();
    // From here every connection goes at the loopback's full speed, until the
    // link goes: what still waits to cross (the rest of a package) crosses at once.
    void lift();
    SlowLinkOnPort(const SlowLinkOnPort&) = delete;
    SlowLinkOnPort& operator=(const SlowLinkOnPort&) = delete;
};

} // namespace wendar::test
