#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace wendar::kestrossh {

// The places of the forwards' local connections, waiting for their channel or
// relaying. Each holds a descriptor of KestroSSH's and a channel of the SSH
// connection, and a local program decides how many connections come: a
// forward's listener takes one only while there is a place for it, and
// otherwise stops taking any until a place frees (the kernel's listen queue
// holds the rest, as for any busy server). The bound is far above what a
// browser, a pool or a load test opens at once, and below what the
// descriptors and the server's channels allow, with room kept for the rest
// (the application's socket, listeners, commands, the agent). One forward may
// fill the whole bound (a load test, or a page's many long-lived streams,
// through one forward); past the bound of all forwards, a forward still has
// its share of it, so that none takes another's, and all together stay within
// twice the bound, a little of it kept for forwards that hold nothing (shares
// taken one after another would add up past the descriptors). Channels are
// shared the same
// way, against twice the bound, at most 2048 (a channel still opening
// outlives a client that left, until the server answers its open), and all
// of them stay few: libssh finds a channel for each packet, and unlinks a
// freed one, by walking all of them, so that the server's refusals of
// thousands of channels at once (connects it gave up together) cost time as
// the square of the channels, and kept the loop from the application's
// requests for seconds. A forward whose target never answers fills only its
// own share of them, and the others, also one added later, keep theirs (a
// part of the room kept beyond the shared channels, also once forwards
// flooded one after another have reached it).
class ForwardPlaces {
public:
    // One forward's connections (their descriptors) and channels; its
    // listener is woken when a place frees.
    struct Forward {
        size_t held = 0;
        size_t channels = 0;
        std::function<void()> placeFreed;
    };

    // OpenSSH's server ends the whole connection past 16384 channels; the
    // forwards' stay far below it, beside the application's own.
    static constexpr size_t maximumInAll = 2048;
    // Descriptors that are not the forwards' connections: up to 512
    // listeners, the application's socket, the SSH connection, a login's
    // pipes and the standard ones.
    static constexpr size_t descriptorsKeptBack = 640;
    // All the forwards' channels stay below this: few enough that the
    // server's refusals of all of them at once keep the loop for a fraction
    // of a second, and room for the bound of all (2048) long-lived
    // connections through one forward beside another forward's share. The
    // channels shared (four times the bound of all, at most the ceiling less
    // the kept room) leave the rest kept in equal parts for as many forwards
    // as the application may have, at least minimumChannelsKept each: a
    // forward below its part gets a channel whatever the others hold, so that
    // forwards flooded one after another toward targets that never answer
    // lock none of the rest out, however many they are.
    static constexpr size_t channelsCeiling = 6144;
    static constexpr size_t minimumChannelsKept = 4;
    // The forwards the application may have (the requests' own bound).
    static constexpr size_t forwardsAtMost = 512;

    ForwardPlaces() = default;
    ForwardPlaces(const ForwardPlaces&) = delete;
    ForwardPlaces& operator=(const ForwardPlaces&) = delete;

    std::shared_ptr<Forward> addForward();
    bool hasRoomFor(const Forward& forward);
    // Follows the descriptors this process may open now (its soft limit).
    static size_t boundInAll();

    // One connection's place: its descriptor (and the forward's count) and its
    // channel, each given up on its own (a client that left while the server
    // has not yet answered the channel's open) or both when this goes.
    class Place {
    public:
        Place(std::shared_ptr<ForwardPlaces> places, std::shared_ptr<Forward> forward);
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        void giveUpDescriptor();
        void giveUpChannel();

    private:
        std::shared_ptr<ForwardPlaces> places_;
        std::shared_ptr<Forward> forward_;
        bool holdsDescriptor_ = true;
        bool holdsChannel_ = true;
    };

private:
    void wakeForwards();
    static bool withinShare(size_t held, size_t inAll, size_t bound, size_t forwardsHolding);
    // The forwards' descriptors shared past the bound of all.
    static size_t descriptorsShared(size_t bound);
    // The channels shared among the forwards, under the given bound of all.
    static size_t channelsShared(size_t bound);
    // A forward's part of the channels kept beyond those shared.
    static size_t channelsKeptFor(size_t bound);

    // boundInAll() as read when the forwards are woken, for all of them.
    size_t boundInWake_ = 0;
    size_t descriptors_ = 0;
    size_t channels_ = 0;
    size_t forwardsHolding_ = 0;
    size_t forwardsHoldingChannels_ = 0;
    // The smallest part of the kept room that a forward has had so far.
    size_t keptPart_ = std::numeric_limits<size_t>::max();
    std::vector<std::weak_ptr<Forward>> forwards_;
};

} // namespace wendar::kestrossh
