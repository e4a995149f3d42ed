/*
 * Keeps a follower count per backend and the one backend each consumer follows, and turns each
 * page's move into the start and stop requests the agent needs. follow is the only path that adds
 * followers. release drops one and reports whether it was the last. clear empties both maps.
 */
#include "app/session/LogSubscriptions.h"

#include <utility>

namespace wendar {

LogSubscriptions::Change LogSubscriptions::follow(const std::string& consumerToken,
                                                  const std::optional<std::string>& backendIdentifier) {
    Change change;
    if (auto current = backendByConsumer_.find(consumerToken); current != backendByConsumer_.end()) {
        // Following the same backend again, or no log again, changes nothing and asks nothing of
        // the agent.
        if (backendIdentifier == current->second) {
            return change;
        }
        const std::string previous = current->second;
        backendByConsumer_.erase(current);
        // Example: pages A and B follow x; A moves to y, x's count falls from 2 to 1 so there is
        // no stop, and y gets its first follower so it starts.
        if (release(previous)) {
            change.stopStreaming = previous;
        }
    }
    if (!backendIdentifier) {
        return change;
    }
    backendByConsumer_[consumerToken] = *backendIdentifier;
    // The post-increment compares the old count, so only a backend's first follower triggers a
    // start.
    if (followerCounts_[*backendIdentifier]++ == 0) {
        change.startStreaming = *backendIdentifier;
    }
    change.followsAnother = true;
    return change;
}

bool LogSubscriptions::release(const std::string& backendIdentifier) {
    auto count = followerCounts_.find(backendIdentifier);
    if (count == followerCounts_.end()) {
        return false;
    }
    if (count->second > 1) {
        --count->second;
        return false;
    }
    followerCounts_.erase(count);
    return true;
}

std::vector<std::string> LogSubscriptions::clear() {
    // Read before clearing, so the caller learns which streams to stop.
    std::vector<std::string> streaming = followedBackends();
    followerCounts_.clear();
    backendByConsumer_.clear();
    return streaming;
}

std::vector<std::string> LogSubscriptions::followedBackends() const {
    std::vector<std::string> backends;
    for (const auto& [identifier, count] : followerCounts_) {
        backends.push_back(identifier);
    }
    return backends;
}

int LogSubscriptions::followerCount(const std::string& backendIdentifier) const {
    auto count = followerCounts_.find(backendIdentifier);
    return count == followerCounts_.end() ? 0 : count->second;
}

} // namespace wendar
