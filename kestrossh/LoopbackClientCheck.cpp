#include "kestrossh/LoopbackClientCheck.h"

#include <cerrno>
#include <cstdint>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendar::kestrossh {

namespace {

// A socket for one question, closed with it: no descriptor stays taken.
struct DiagnosticSocket {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    DiagnosticSocket() = default;
    DiagnosticSocket(const DiagnosticSocket&) = delete;
    DiagnosticSocket& operator=(const DiagnosticSocket&) = delete;
    ~DiagnosticSocket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool onLoopback(const sockaddr_in& address) {
    return address.sin_family == AF_INET && (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

} // namespace

LoopbackClientCheck::Holder LoopbackClientCheck::holderOfClient(int fd) {
    sockaddr_in ours{};
    sockaddr_in client{};
    socklen_t length = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || !onLoopback(ours)) {
        return Holder::unknown;
    }
    length = sizeof client;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&client), &length) != 0 || !onLoopback(client)) {
        return Holder::unknown;
    }
    const DiagnosticSocket socket;
    const int diagnostic = socket.fd;
    if (diagnostic < 0) {
        return Holder::unknown;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST;
    question.header.nlmsg_seq = 1;
    question.request.sdiag_family = AF_INET;
    question.request.sdiag_protocol = IPPROTO_TCP;
    question.request.idiag_states = ~0u;
    // The client's socket: its own address is the far end of ours.
    question.request.id.idiag_sport = client.sin_port;
    question.request.id.idiag_dport = ours.sin_port;
    question.request.id.idiag_src[0] = client.sin_addr.s_addr;
    question.request.id.idiag_dst[0] = ours.sin_addr.s_addr;
    // The interface the connection came in on: a client bound to it (as
    // curl --interface lo binds) is found only there, one bound to none
    // anywhere.
    question.request.id.idiag_if = ::if_nametoindex("lo");
    question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diagnostic, &question, sizeof question, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof question)) {
        return Holder::unknown;
    }
    // The kernel answers within the call that asks.
    alignas(nlmsghdr) char answer[1024];
    for (int reads = 0; reads < 4; ++reads) {
        const ssize_t n = ::recv(diagnostic, answer, sizeof answer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Holder::unknown;
        }
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_seq != question.header.nlmsg_seq) {
            return Holder::unknown;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // No such socket: the client's end is gone for good.
            return error->error == -ENOENT ? Holder::none : Holder::unknown;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return Holder::unknown;
        }
        const auto* socketState = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // A socket that no program holds any more has no inode.
        return socketState->idiag_inode == 0 ? Holder::none : Holder::program;
    }
    return Holder::unknown;
}

} // namespace wendar::kestrossh
