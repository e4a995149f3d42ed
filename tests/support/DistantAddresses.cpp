/*
 * Makes a tun device far0 in the caller's network namespace and a tun device far1 in a new
 * namespace, routes a far address range through them, and runs a thread that copies IP packets
 * between the two descriptors. Each packet is delayed by half the round trip given for its far
 * address, and the first SYNs to chosen addresses can be dropped. listen gives a socket inside the
 * far namespace, where every far address is local. The constructor builds everything before the
 * thread starts; the destructor wakes the thread through an eventfd, joins it and closes the
 * descriptors.
 */
#include "tests/support/DistantAddresses.h"

#include "tests/support/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

namespace wendar::test {

namespace {

// Addresses of the link between the caller's namespace and the far one: the
// near end's own (next to blackhole0's 198.51.100.1), and the far range.
constexpr const char* nearAddress = "198.51.100.2";
constexpr const char* farRange = "203.0.113.0/24";

// Runs each command in this thread's namespaces; why one failed, or nothing.
std::optional<std::string> runCommands(const std::vector<std::vector<std::string>>& commands) {
    // Stops at the first command that exits non-zero, so later commands are not run.
    for (const std::vector<std::string>& command : commands) {
        ChildProcess::Result result = ChildProcess::run(command);
        if (result.exitStatus != 0) {
            return ChildProcess::describe(command) + " failed: " + result.standardError;
        }
    }
    return std::nullopt;
}

// A tun device of this thread's network namespace that goes with the
// descriptor; it reads and writes bare IP packets.
int openTunDevice(const std::string& name) {
    // Non-blocking, so the packet loop's reads end once a device is drained.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq request{};
    // Without a packet-info prefix, byte 0 of each read is the IP header.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
        // errno is saved before close can change it.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("no tun device " + name + ": " + reason);
    }
    return fd;
}

// In network order.
std::uint32_t binaryAddress(const std::string& dotted) {
    in_addr binary{};
    if (inet_pton(AF_INET, dotted.c_str(), &binary) != 1) {
        throw std::runtime_error("not an address: " + dotted);
    }
    // Kept in network order, the same order as the address bytes copied out of packet headers, so
    // they compare directly as map keys.
    return binary.s_addr;
}

} // namespace

DistantAddresses::DistantAddresses(const std::map<std::string, std::chrono::milliseconds>& roundTrips,
                                   const std::map<std::string, int>& firstSynsLost) {
    for (const auto& [address, roundTrip] : roundTrips) {
        // Half the round trip goes each way: 100 ms gives 50 ms out and 50 ms back. Integer
        // division turns 15 ms into 7 ms.
        oneWay_[binaryAddress(address)] = roundTrip / 2;
    }
    for (const auto& [address, lost] : firstSynsLost) {
        firstSynsLost_[binaryAddress(address)] = lost;
    }
    std::optional<std::string> failure;
    try {
        // The device exists only as long as this descriptor stays open.
        near_ = openTunDevice("far0");
        // Sends the far range out far0, with the near address as the source for sockets that
        // connect there.
        failure = runCommands({
            {"ip", "link", "set", "far0", "up"},
            {"ip", "address", "add", std::string(nearAddress) + "/32", "dev", "far0"},
            {"ip", "route", "add", farRange, "dev", "far0", "src", nearAddress},
        });
        // The far namespace: a thread's own, made from the caller's; its
        // descriptor keeps it once the thread has ended.
        std::thread([&] {
            try {
                // unshare moves only this thread into the new namespace, and the ip commands it
                // forks run there too; the caller's thread stays where it was.
                if (::unshare(CLONE_NEWNET) != 0) {
                    failure = std::string("no far network namespace: ") + std::strerror(errno);
                    return;
                }
                far_ = openTunDevice("far1");
                failure = runCommands({
                    {"ip", "link", "set", "lo", "up"},
                    {"ip", "link", "set", "far1", "up"},
                    {"ip", "route", "add", "local", farRange, "dev", "lo"},
                    {"ip", "route", "add", std::string(nearAddress) + "/32", "dev", "far1"},
                });
                // thread-self, since the new namespace belongs to this thread and not to the whole
                // process.
                farNamespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
                if (!failure && farNamespace_ < 0) {
                    failure = std::string("the far network namespace cannot be kept: ") + std::strerror(errno);
                }
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }).join();
        // Written by the destructor to wake the packet thread's poll.
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!failure && stop_ < 0) {
            failure = std::string("no eventfd: ") + std::strerror(errno);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        // Only descriptors that were already opened are closed, and the packet thread is never
        // started.
        for (int fd : {near_, far_, farNamespace_, stop_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error("the far addresses cannot be made: " + *failure);
    }
    // Started last, once every descriptor it uses is open.
    thread_ = std::thread([this] { passPackets(); });
}

DistantAddresses::~DistantAddresses() {
    const std::uint64_t one = 1;
    // A count of 1 makes the eventfd readable, which ends passPackets.
    [[maybe_unused]] ssize_t written = ::write(stop_, &one, sizeof one);
    thread_.join();
    // The devices go with their descriptors, the far namespace with the last
    // of its sockets.
    for (int fd : {near_, far_, farNamespace_, stop_}) {
        ::close(fd);
    }
}

int DistantAddresses::listen() const {
    int listening = -1;
    std::string failure;
    std::thread([&] {
        // The namespace is entered on a throwaway thread, so the caller's thread never leaves its
        // own; the socket stays in the far namespace after that thread ends.
        if (::setns(farNamespace_, CLONE_NEWNET) != 0) {
            failure = std::string("cannot enter the far network namespace: ") + std::strerror(errno);
            return;
        }
        listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        // No port is set, so the kernel picks one when binding.
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::listen(listening, SOMAXCONN) != 0) {
            failure = std::string("cannot listen in the far network namespace: ") + std::strerror(errno);
            if (listening >= 0) {
                ::close(listening);
            }
            listening = -1;
        }
    }).join();
    if (listening < 0) {
        throw std::runtime_error(failure);
    }
    return listening;
}

// Each packet is held for the one-way delay of its far address (the
// destination of one going out, the source of one coming back), and packets
// of one address keep their order. What is not IPv4 is dropped.
void DistantAddresses::passPackets() {
    using Clock = std::chrono::steady_clock;
    struct Held {
        int to;
        std::vector<char> bytes;
    };
    // Keyed by release time; packets with equal times keep their arrival order.
    std::multimap<Clock::time_point, Held> held;
    std::vector<char> buffer(65536);
    while (true) {
        int wait = -1;
        if (!held.empty()) {
            // Rounded up with ceil so poll never wakes before the earliest release; an overdue
            // packet gives 0.
            wait = int(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(held.begin()->first - Clock::now()).count()));
        }
        pollfd watches[] = {{stop_, POLLIN, 0}, {near_, POLLIN, 0}, {far_, POLLIN, 0}};
        // A poll error other than EINTR ends the thread.
        if (::poll(watches, 3, wait) < 0 && errno != EINTR) {
            return;
        }
        // Stop wins over pending packets, which are dropped.
        if (watches[0].revents != 0) {
            return;
        }
        for (int side = 1; side <= 2; ++side) {
            // Side 1 is far0, whose packets head to the far namespace; side 2 carries replies
            // back.
            const bool outward = side == 1;
            // Each read returns one whole packet, and the loop runs until the non-blocking read
            // fails.
            for (ssize_t count; watches[side].revents != 0 &&
                                (count = ::read(watches[side].fd, buffer.data(), buffer.size())) > 0;) {
                // Fewer than 20 bytes cannot hold an IPv4 header, and the high nibble of byte 0 is
                // the IP version.
                if (count < 20 || (buffer[0] >> 4 & 0xf) != 4) {
                    continue;
                }
                if (outward && losesSyn(buffer.data(), std::size_t(count))) {
                    continue;
                }
                std::uint32_t farEnd = 0;
                // The destination address sits at offset 16 and the source at offset 12.
                std::memcpy(&farEnd, buffer.data() + (outward ? 16 : 12), sizeof farEnd);
                auto delay = oneWay_.find(farEnd);
                // Addresses without a round trip pass at once, but still through the queue so
                // their order holds.
                held.emplace(Clock::now() + (delay == oneWay_.end() ? Clock::duration::zero() : delay->second),
                             Held{outward ? far_ : near_, std::vector<char>(buffer.data(), buffer.data() + count)});
            }
        }
        // Writes every packet whose time has come; a failed write drops it.
        for (const Clock::time_point now = Clock::now(); !held.empty() && held.begin()->first <= now;) {
            const Held& packet = held.begin()->second;
            [[maybe_unused]] ssize_t written = ::write(packet.to, packet.bytes.data(), packet.bytes.size());
            held.erase(held.begin());
        }
    }
}

// A SYN without ACK is the near end's: one of a new connection, or one sent
// again for it.
bool DistantAddresses::losesSyn(const char* packet, std::size_t size) {
    constexpr int tcp = 6;
    constexpr unsigned char syn = 0x02, ack = 0x10;
    // Header length in 32-bit words: 0x45 gives 20 bytes.
    const std::size_t headerLength = std::size_t(packet[0] & 0xf) * 4;
    // Byte 9 is the protocol, and the flags byte at TCP offset 13 needs 14 bytes of TCP header.
    if (packet[9] != tcp || size < headerLength + 14) {
        return false;
    }
    std::uint32_t farEnd = 0;
    std::memcpy(&farEnd, packet + 16, sizeof farEnd);
    const auto lost = firstSynsLost_.find(farEnd);
    const auto flags = static_cast<unsigned char>(packet[headerLength + 13]);
    // Only a bare SYN counts; a SYN-ACK, or a packet to an address not listed, passes.
    if (lost == firstSynsLost_.end() || (flags & (syn | ack)) != syn) {
        return false;
    }
    std::uint16_t nearPort = 0, farPort = 0;
    std::memcpy(&nearPort, packet + headerLength, sizeof nearPort);
    std::memcpy(&farPort, packet + headerLength + 2, sizeof farPort);
    // Counts per far address and both ports, so a resent SYN of the same connection adds up. With
    // 2 lost, the first two are dropped and the third passes.
    return ++synsSeen_[{farEnd, nearPort, farPort}] <= lost->second;
}

} // namespace wendar::test
