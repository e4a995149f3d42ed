#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// Which backend logs the pages follow. Each page (a consumer, named by a token)
// follows at most one backend's log; the agent streams a log while at least one
// page follows it, so it is asked to start with the first follower and to stop
// with the last. The agent forgets everything when its channel is replaced: the
// followed logs are then asked for again.
//
// Only the bookkeeping: the caller sends the agent what a change asks for.
class LogSubscriptions {
public:
    // What one page's move asks of the agent, in this order.
    struct Change {
        std::optional<std::string> stopStreaming;  // its last follower left this backend
        std::optional<std::string> startStreaming; // this backend got its first follower
        bool followsAnother = false;               // the page follows a backend it did not follow before
    };

    // The page now follows backendIdentifier, or no log at all.
    Change follow(const std::string& consumerToken, const std::optional<std::string>& backendIdentifier);
    // Every page stops following (the session ends); the backends that were streaming.
    std::vector<std::string> clear();

    // The backends with at least one follower, in plain order.
    std::vector<std::string> followedBackends() const;
    int followerCount(const std::string& backendIdentifier) const;
    bool empty() const { return followerCounts_.empty(); }

private:
    // True when that was the last follower.
    bool release(const std::string& backendIdentifier);

    std::map<std::string, int> followerCounts_;
    std::map<std::string, std::string> backendByConsumer_;
};

} // namespace wendar
