#pragma once

#include "platform/values/Date.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendar {

// What the application sends with every update check: the feed address with
// the machine's description, who asked for the check and the activity
// heartbeat. The heartbeat says which of three rolling periods (day, week,
// month) has run out since this installation last reported it; the three
// last-ping dates advance only once a feed has really been loaded.
//
// Plain logic without a toolkit; main queue only.
class UpdateFeed {
public:
    enum class UpdateTrigger { userInitiated, scheduled };
    enum class UpdateHeartbeat { extra, day, week, month };

    struct HeartbeatResult {
        UpdateHeartbeat value = UpdateHeartbeat::extra;
        Date timestamp{};
        std::vector<std::string> keysToUpdate;
        bool operator==(const HeartbeatResult&) const = default;
    };

    static constexpr const char* lastDailyPingDefaultsKey = "UpdaterLastDailyPingDate";
    static constexpr const char* lastWeeklyPingDefaultsKey = "UpdaterLastWeeklyPingDate";
    static constexpr const char* lastMonthlyPingDefaultsKey = "UpdaterLastMonthlyPingDate";

    // What a check describes of the machine; tests give their own.
    struct Environment {
        std::string osVersion;
        std::string language;
        std::string machineArchitecture;
        std::optional<std::string> appVersion;
        std::function<Date()> now;
    };
    // The running system's description and clock.
    static Environment systemEnvironment();

    // Reading and writing the ping dates (the standard user defaults by default).
    struct DateStore {
        std::function<std::optional<Date>(const std::string& key)> read;
        std::function<void(const std::string& key, Date)> write;
    };
    static DateStore userDefaultsStore();

    UpdateFeed();
    UpdateFeed(Environment environment, DateStore store);

    // The fixed address of the feed. Defined apart from this class
    // (ProductUpdateFeed.cpp), in a library that only the shipped program links:
    // any other program that makes a feed, an application's among them, names
    // its own, so a test never reaches the product's feed host (the tests' is a
    // server on loopback, tests/shell/LoopbackUpdateFeed.cpp).
    static std::string defaultFeedEndpoint();

    // The address asked for.
    std::string feedEndpoint = defaultFeedEndpoint();

    std::optional<UpdateTrigger> currentUpdateTrigger;
    std::optional<HeartbeatResult> pendingHeartbeatResult;

    static const char* rawValue(UpdateTrigger trigger);
    static const char* rawValue(UpdateHeartbeat heartbeat);

    // The name/value pairs of the feed request, in the order they are sent.
    std::vector<std::pair<std::string, std::string>> queryItems();
    // The endpoint with queryItems() as its query; none when the endpoint does
    // not parse (then nothing is touched).
    std::optional<std::string> makeFeedURL();
    // The text the updater asks for before each check.
    std::string feedURLString();
    // The feed was loaded: the due ping dates advance, trigger and heartbeat reset.
    void feedLoaded();

    UpdateHeartbeat currentHeartbeat();
    HeartbeatResult computeHeartbeatResult() const;

private:
    Environment environment_;
    DateStore store_;
};

} // namespace wendar
