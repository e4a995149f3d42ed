#include "kestrossh/ForwardPlaces.h"

#include <algorithm>

#include <sys/resource.h>

namespace wendar::kestrossh {

size_t ForwardPlaces::boundInAll() {
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) {
        return maximumInAll;
    }
    const size_t limit = descriptors.rlim_cur;
    return std::clamp<size_t>((limit > descriptorsKeptBack ? limit - descriptorsKeptBack : 0) / 2, 16,
                              maximumInAll);
}

std::shared_ptr<ForwardPlaces::Forward> ForwardPlaces::addForward() {
    std::erase_if(forwards_, [](const auto& forward) { return forward.expired(); });
    auto forward = std::make_shared<Forward>();
    forwards_.push_back(forward);
    return forward;
}

bool ForwardPlaces::hasRoomFor(const Forward& forward) {
    const size_t bound = boundInWake_ != 0 ? boundInWake_ : boundInAll();
    const size_t shared = channelsShared(bound);
    if (forward.held >= bound || forward.channels >= shared / 2) {
        return false;
    }
    // Shares taken one after another add up past any room (a whole, a half,
    // a third of the bound ...), and the descriptors ran out for the rest:
    // all the forwards' connections stay within twice the bound, of which an
    // eighth is kept beyond the shares so that a forward that holds nothing
    // still gets a place.
    const bool keptPlace = forward.held == 0 && descriptors_ < 2 * bound;
    if (!keptPlace && !(descriptors_ < descriptorsShared(bound) &&
                        withinShare(forward.held, descriptors_, bound, forwardsHolding_))) {
        return false;
    }
    // Shares taken one after another (each forward keeps what it held
    // before the next came) could add up past the server's ceiling, and a
    // share shrinks to nothing among many forwards: a forward below its part
    // of the room kept beyond the shared channels still gets a channel. The
    // part is the smallest since KestroSSH started: it grows as the descriptor
    // limit is lowered, while what forwards took under the higher limit stays
    // taken, and the parts would then add up past the room. The ceiling itself
    // holds whatever comes.
    keptPart_ = std::min(keptPart_, channelsKeptFor(bound));
    return (forward.channels < keptPart_ && channels_ < channelsCeiling) ||
           (channels_ < shared && withinShare(forward.channels, channels_, shared / 2, forwardsHoldingChannels_));
}

size_t ForwardPlaces::descriptorsShared(size_t bound) {
    // The first three shares (a whole, a half and a third of the bound) fit.
    return 2 * bound - bound / 8;
}

size_t ForwardPlaces::channelsShared(size_t bound) {
    static_assert(channelsCeiling > forwardsAtMost * minimumChannelsKept, "the kept room leaves channels to share");
    return std::min(4 * bound, channelsCeiling - forwardsAtMost * minimumChannelsKept);
}

size_t ForwardPlaces::channelsKeptFor(size_t bound) {
    // A part for each forward there may be, not for those there are: parts
    // worked out anew as forwards come would add up past the room, since a
    // forward keeps what it took.
    const size_t shared = channelsShared(bound);
    return std::clamp<size_t>((channelsCeiling - shared) / forwardsAtMost, minimumChannelsKept, shared / 2);
}

bool ForwardPlaces::withinShare(size_t held, size_t inAll, size_t bound, size_t forwardsHolding) {
    if (inAll < bound) {
        return true;
    }
    const size_t sharing = forwardsHolding + (held == 0 ? 1 : 0);
    return held < bound / std::max<size_t>(sharing, 1);
}

void ForwardPlaces::wakeForwards() {
    // A copy: a listener woken may take a connection at once, and a
    // connection that fails at once frees its place again.
    const auto forwards = forwards_;
    // The limit asked of the system once for all of them: when the server
    // refuses thousands of channels at once, each freeing a place while
    // hundreds of forwards wait, a call for each kept the loop from the
    // application's requests for seconds on a busy machine.
    const size_t outer = boundInWake_;
    boundInWake_ = boundInAll();
    for (const auto& weak : forwards) {
        if (auto forward = weak.lock(); forward && forward->placeFreed) {
            forward->placeFreed();
        }
    }
    boundInWake_ = outer;
}

ForwardPlaces::Place::Place(std::shared_ptr<ForwardPlaces> places, std::shared_ptr<Forward> forward)
    : places_(std::move(places)), forward_(std::move(forward)) {
    if (forward_->held++ == 0) {
        ++places_->forwardsHolding_;
    }
    if (forward_->channels++ == 0) {
        ++places_->forwardsHoldingChannels_;
    }
    ++places_->descriptors_;
    ++places_->channels_;
}

ForwardPlaces::Place::~Place() {
    giveUpDescriptor();
    giveUpChannel();
}

void ForwardPlaces::Place::giveUpDescriptor() {
    if (!holdsDescriptor_) {
        return;
    }
    holdsDescriptor_ = false;
    if (--forward_->held == 0) {
        --places_->forwardsHolding_;
    }
    --places_->descriptors_;
    places_->wakeForwards();
}

void ForwardPlaces::Place::giveUpChannel() {
    if (!holdsChannel_) {
        return;
    }
    holdsChannel_ = false;
    if (--forward_->channels == 0) {
        --places_->forwardsHoldingChannels_;
    }
    --places_->channels_;
    places_->wakeForwards();
}

} // namespace wendar::kestrossh
