#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <tuple>

namespace wendar::test {

// Addresses of 203.0.113.0/24 (a range kept for documentation) that lie far
// away, for a thread in a network namespace of its own (a body of
// runInNetworkWithBlackHoles): each is an address of a second network
// namespace, this object's own, reached over a link of two tun devices
// between which a thread of this object's passes the packets, each after half
// the round trip given for its far address (at once for the others). A
// connection to a far address is answered only after its round trip:
// accepted on a port where a socket of listen() listens, refused on any
// other. A far address may also lose the first SYNs of each connection to it,
// as a lossy path does: the connection is made on the SYN that the system
// sends again after them (every second at first, or after 1, 3, 7 s). Nothing leaves
// the two namespaces. One at a time in a namespace. Throws
// std::runtime_error when the link cannot be made.
class DistantAddresses {
public:
    // Each far address (dotted) with its round trip, and those that lose the
    // first SYNs of each connection with how many.
    explicit DistantAddresses(const std::map<std::string, std::chrono::milliseconds>& roundTrips,
                              const std::map<std::string, int>& firstSynsLost = {});
    ~DistantAddresses();
    DistantAddresses(const DistantAddresses&) = delete;
    DistantAddresses& operator=(const DistantAddresses&) = delete;

    // A socket of the far namespace that listens on every far address, on a
    // port the system chose; the caller owns it.
    int listen() const;

private:
    void passPackets();

    // Whether a packet going out is a SYN to be lost.
    bool losesSyn(const char* packet, std::size_t size);

    // Halves of the round trips, by the address in network order.
    std::map<std::uint32_t, std::chrono::steady_clock::duration> oneWay_;
    // By the address in network order.
    std::map<std::uint32_t, int> firstSynsLost_;
    // SYNs seen of each connection (far address, near and far port) to an
    // address of firstSynsLost_.
    std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint16_t>, int> synsSeen_;
    int near_ = -1; // the caller's tun device
    int far_ = -1;  // the far namespace's
    int farNamespace_ = -1;
    int stop_ = -1; // an eventfd
    std::thread thread_;
};

} // namespace wendar::test
