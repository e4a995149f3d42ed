#include "kestrossh/WriteTurns.h"

#include "kestrossh/GatheredSends.h"
#include "kestrossh/Log.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace wendar::kestrossh {

namespace {
constexpr long smallestLowWater = 16 * 1024;
constexpr long largestLowWater = 1024 * 1024;
// The mark is what the link sends in this part of a second.
constexpr uint64_t lowWaterPerSecond = 50;
// A turn is a quarter of the mark, but at least this.
constexpr size_t smallestShare = 16 * 1024;
// The most that one round hands over, so that local sockets get their turn too.
constexpr size_t roundLimit = 1024 * 1024;
// A socket that polls writable takes at least this much more (a new packet),
// whatever its send buffer's count says.
constexpr long smallestWrite = 4096;

bool anyHasOutput(const std::vector<std::shared_ptr<ChannelUser>>& users) {
    return std::any_of(users.begin(), users.end(),
                       [](const auto& user) { return !user->isFinished() && user->hasOutput(); });
}
} // namespace

WriteTurns::WriteTurns(ssh_session session)
    : session_(session), fd_(ssh_get_fd(session)), share_(smallestShare) {
    int mark = int(smallestLowWater);
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) == 0) {
        lowWater_ = mark;
    }
}

WriteTurns::Outcome WriteTurns::run(std::vector<std::shared_ptr<ChannelUser>>& users) {
    Outcome outcome;
    const size_t count = users.size();
    next_ = 0;
    size_t handed = 0;
    while (anyHasOutput(users)) {
        const size_t room = handed < roundLimit ? std::min(this->room(), roundLimit - handed) : 0;
        if (room == 0) {
            outcome.waitsForRoom = true;
            break;
        }
        // Turns round the users until the room is used up or nobody takes more.
        size_t left = room;
        bool wrote = true;
        while (wrote && left > 0) {
            wrote = false;
            for (size_t k = 0; k < count && left > 0; ++k) {
                const size_t i = (next_ + k) % count;
                ChannelUser& user = *users[i];
                if (user.isFinished() || !user.hasOutput()) {
                    continue;
                }
                const size_t n = std::min(user.writeTurn(std::min(share_, left)), left);
                if (user.isFinished() || (n > 0 && !user.hasOutput())) {
                    outcome.progress = true;
                }
                if (n > 0) {
                    wrote = true;
                    left -= n;
                    handed += n;
                    next_ = (i + 1) % count;
                }
            }
        }
        if (left == room) {
            break; // room, but nobody could write (nothing to wait for on the socket)
        }
    }
    std::rotate(users.begin(), users.begin() + std::ptrdiff_t(next_ % std::max<size_t>(count, 1)), users.end());
    return outcome;
}

// libssh sends what a channel write gives it and then waits until all of its
// output has reached the socket: given more than the socket takes, it would hold
// up every channel and the application's socket for as long as a slow link needs
// for the rest. So a turn gives it only about what fits now, and none while the
// socket is not writable; the loop goes on once it is.
size_t WriteTurns::room() {
    if (ssh_blocking_flush(session_, 0) == SSH_AGAIN) {
        return 0; // libssh still holds output of its own
    }
    // Small packets leave together; once a share's worth has gathered, it
    // goes now, so that the kernel's figures below count it and a round
    // hands over as much as the socket takes, not only the mark's worth.
    if (GatheredSends::waiting(fd_) >= smallestShare) {
        GatheredSends::flush(fd_);
    }
    if (!GatheredSends::kernelTakesMore(fd_)) {
        return 0;
    }
    long room = long(roundLimit);
    int queued = 0;
    int size = 0;
    socklen_t sizeLength = sizeof size;
    if (::ioctl(fd_, SIOCOUTQ, &queued) == 0 &&
        ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) == 0) {
        // The kernel reports twice the bytes it takes (the rest pays for its own
        // bookkeeping), and libssh adds headers, padding and a MAC to each packet.
        room = std::max((long(size) / 2 - queued) / 8 * 7, smallestWrite);
    }
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (lowWater_ > 0 && ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0 &&
        infoLength >= offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) {
        followLink(info.tcpi_delivery_rate, info.tcpi_notsent_bytes);
        // Beyond the mark the kernel takes no new packet; the socket polls as
        // writable only below it, so there is some room whenever it does.
        room = std::min(room, std::max((lowWater_ - long(info.tcpi_notsent_bytes)) / 8 * 7, 1L));
    }
    // What this round's turns already handed over has not reached the kernel yet.
    room -= long(GatheredSends::waiting(fd_));
    return room > 0 ? size_t(std::min(room, long(roundLimit))) : 0;
}

// The rate at which the peer acknowledged the latest bytes: never more than
// the link carries (the kernel's pacing rate, from the window and the round
// trip, overshoots while the window grows past what the link holds, and a
// mark that follows it piles up seconds of unsent bytes on a slow link). Less
// when fewer bytes were at hand, which errs on the side of a small mark.
void WriteTurns::followLink(uint64_t bytesPerSecond, uint32_t unsent) {
    long wanted = long(std::clamp<uint64_t>(bytesPerSecond / lowWaterPerSecond, smallestLowWater,
                                            largestLowWater));
    if (wanted < lowWater_ * 2 && wanted > lowWater_ / 2) {
        return; // near enough; not worth a call at every turn
    }
    if (wanted > lowWater_) {
        // One sample may be far above what the link carries (the first bytes
        // of a burst that a shaper lets through at once, at the speed of the
        // machine): the mark at most doubles a tenth of a second, so that
        // such a sample does not let seconds of an upload pile up in the
        // kernel ahead of every other channel's bytes. A fast link still has
        // its largest mark within a second.
        const auto now = std::chrono::steady_clock::now();
        if (now < raisedAt_ + raiseInterval) {
            return;
        }
        raisedAt_ = now;
        wanted = std::min(wanted, lowWater_ * 2);
    } else if (wanted <= long(unsent)) {
        // libssh may still send on a poll that found the socket writable
        // under the old mark: below what waits unsent, the kernel would take
        // none of it, and libssh takes that for a broken connection (its
        // socket does not block). So the mark comes down to just above what
        // waits, and follows it down as it leaves: left where it was, the
        // mark stayed high for as long as an upload kept the kernel that full.
        wanted = long(unsent) + smallestWrite;
        if (wanted >= lowWater_) {
            return;
        }
    }
    int mark = int(wanted);
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) == 0) {
        lowWater_ = wanted;
        share_ = std::max(smallestShare, size_t(wanted) / 4);
        debugLine("the connection's socket holds at most " + std::to_string(wanted) + " unsent bytes");
    }
}

} // namespace wendar::kestrossh
