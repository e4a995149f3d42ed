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

// The same on connections in any state: a program that closed its end with
// bytes unsent leaves them to the kernel, which goes on sending them after it
// (and through the next link shaped on that port) until they crossed.
size_t loopbackBytesLeftTowards(int port);

// Gives the TCP sockets made from here in the program's namespace a receive
// buffer of this many bytes to start with (a listening socket hands its own on
// to the connections it accepts, so servers must start after it): a far
// server's buffer grows to megabytes, and only the sender's congestion control
// then decides how full a slow link's queue gets, while on the loopback's short
// trip the kernel keeps the window near 64 KB. Only where slowLoopbackMissing()
// finds the namespace; throws std::runtime_error when it cannot be set.
void startSocketsWithReceiveBuffer(size_t bytes);

// How a SlowLinkOnPort queues, and how the connections made while it lasts
// fill its queue.
struct SlowLinkShape {
    // The link's queue in bytes (a modem's: hundreds of KB); none: 40 packets,
    // as a router keeps.
    std::optional<size_t> queueBytes;
    // The congestion control of the loopback's new connections ("cubic", as
    // most desktops have it: it fills whatever queue the link has); none: the
    // machine's default.
    std::optional<std::string> congestionControl;
    // Each way, as tc writes it; none: 1 Mbit/s.
    std::optional<std::string> rate;
    // The queue toward the port in a box of its own, as a modem's is: the
    // sender's kernel holds back a connection whose packets wait in its own
    // machine's queue (TCP small queues), never one whose packets have left
    // it, so only then does its congestion control fill the whole queue.
    bool queueOutsideTheSender = false;
};

// Narrows the slow loopback to the TCP connections of one port, as a slow link
// between a client and its server (1 Mbit/s each way), while everything else
// on the loopback goes at full speed: the local ends of a forward then feed
// the link faster than it drains. Limits the whole loopback again, and gives
// it back the machine's congestion control, when it goes. Throws
// std::runtime_error when the loopback cannot be shaped so.
class SlowLinkOnPort {
public:
    explicit SlowLinkOnPort(int port, SlowLinkShape shape = {});
    ~SlowLinkOnPort();
    // From here every connection goes at the loopback's full speed, until the
    // link goes: what still waits to cross (the rest of a package) crosses at once.
    void lift();
    // From here the link carries nothing either way: every packet of the
    // port's connections is dropped, as when a modem hangs.
    void cut();
    SlowLinkOnPort(const SlowLinkOnPort&) = delete;
    SlowLinkOnPort& operator=(const SlowLinkOnPort&) = delete;

private:
    bool congestionControlSet_ = false;
    bool queueOutsideTheSender_ = false;
    size_t queueBytes_ = 0; // none: the router's 40 packets
    bool cut_ = false;
    bool lifted_ = false;
};

} // namespace wendar::test
