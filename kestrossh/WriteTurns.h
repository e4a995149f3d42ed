#pragma once

#include "kestrossh/ChannelUser.h"

#include <libssh/libssh.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wendar::kestrossh {

// Shares the SSH connection's socket among the channels that have bytes to
// send. On a slow link one channel's upload must not hold back the others:
// whatever a channel hands over has to leave soon, whatever the others send.
// So the kernel is kept from piling up unsent bytes (a low-water mark on the
// socket: the socket polls as writable, and takes new packets, only while
// less than the mark waits unsent), and the room below the mark is handed out
// in turns of at most one share each, starting each time with the channel
// after the one that wrote last. A small message thus leaves behind at most
// one share of each other channel and what the kernel already holds.
//
// The mark follows the link: a fiftieth of what it sends in a second, but at
// least 16 KiB (an eighth of a second at 1 Mbit/s), so that a fast link is fed
// in large pieces and a slow one holds little. It rises at most twofold a
// tenth of a second, and comes down as fast as what waits unsent allows.
class WriteTurns {
public:
    explicit WriteTurns(ssh_session session);
    WriteTurns(const WriteTurns&) = delete;
    WriteTurns& operator=(const WriteTurns&) = delete;

    struct Outcome {
        // A user's output ran dry, or the user ended: what waited for that (an
        // EOF, the end) may follow at once.
        bool progress = false;
        // Output is left that only a socket with room again lets out.
        bool waitsForRoom = false;
    };
    // Gives the users with output their turns while the socket takes more,
    // and leaves them in the order of the next turns (the one after the user
    // that wrote last first).
    Outcome run(std::vector<std::shared_ptr<ChannelUser>>& users);

private:
    // What the socket takes now without waiting, in channel bytes; none while
    // libssh still holds output of its own. Moves the mark after the link.
    size_t room();
    void followLink(uint64_t bytesPerSecond, uint32_t unsent);

    ssh_session session_;
    int fd_;
    // None where the socket has no low-water mark (a ProxyCommand's pipe).
    long lowWater_ = 0;
    // When the mark was last raised.
    std::chrono::steady_clock::time_point raisedAt_{};
    static constexpr std::chrono::milliseconds raiseInterval{100};
    size_t share_;
    // Where this round's turns go on.
    size_t next_ = 0;
};

} // namespace wendar::kestrossh
