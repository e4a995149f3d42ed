/*
 * Tells whether the process at the other end of a local TCP connection still holds its socket, by
 * asking the kernel's sock_diag table over netlink. hasClosed reads both addresses of the
 * connection, asks for the socket whose source is our peer and whose destination is us, and reads
 * one answer. Every failure along the way, or anything it cannot interpret, gives false.
 */
#include "services/networkproxy/LoopbackPeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace wendar {

namespace {

// Closes the netlink socket however the question ends.
struct NetlinkSocket {
    // Non-blocking, so that a missing answer makes recv fail rather than wait; fd is -1 when the
    // socket cannot be made, which hasClosed checks.
    NetlinkSocket() : fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd >= 0) {
            close(fd);
        }
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd;
};

// Ports and addresses stay in network byte order, as both structures hold them; an IPv4 address
// fills only the first of the four words, the rest stay zero from the value-initialized question.
void copyAddress(const sockaddr_storage& from, __be16& port, __be32 (&address)[4]) {
    if (from.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        port = v4.sin_port;
        std::memcpy(address, &v4.sin_addr, sizeof v4.sin_addr);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
        port = v6.sin6_port;
        std::memcpy(address, &v6.sin6_addr, sizeof v6.sin6_addr);
    }
}

} // namespace

bool LoopbackPeer::hasClosed(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    // Any other failure of getsockname or getpeername cannot be told apart from a live peer, so it
    // gives false.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return false;
    }
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return errno == ENOTCONN; // reset by the peer
    }
    // Only IPv4 or IPv6 connections with one family on both ends can be looked up in the inet
    // table.
    if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || peer.ss_family != local.ss_family) {
        return false;
    }
    NetlinkSocket netlink;
    if (netlink.fd < 0) {
        return false;
    }
    // The peer's socket, seen from its own side: its source is our peer.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST;
    question.request.sdiag_family = std::uint8_t(local.ss_family);
    question.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state matches, so the peer's socket is found whether it is established, closing or
    // in time-wait.
    question.request.idiag_states = ~0u;
    copyAddress(peer, question.request.id.idiag_sport, question.request.id.idiag_src);
    copyAddress(local, question.request.id.idiag_dport, question.request.id.idiag_dst);
    // No cookie is known, so the kernel matches by addresses and ports alone.
    question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink.fd, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != ssize_t(sizeof question)) {
        return false;
    }
    // The kernel answers while it takes the question, so the answer is there.
    alignas(nlmsghdr) char answer[1024];
    // Only the first message of the answer is looked at.
    ssize_t size = recv(netlink.fd, answer, sizeof answer, 0);
    if (size < ssize_t(sizeof(nlmsghdr))) {
        return false;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, std::size_t(size))) {
        return false;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
        // An error message too short to hold its code cannot be read.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
            return false;
        }
        // No such socket any more: the peer is gone altogether.
        return static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return false;
    }
    // A socket that no process holds any more has no inode.
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_inode == 0;
}

} // namespace wendar
