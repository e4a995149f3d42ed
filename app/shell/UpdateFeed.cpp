/*
 * Builds the update feed address, whose query describes the system, the trigger of the check and a
 * usage heartbeat. The heartbeat comes from stored last-ping dates and is held in
 * pendingHeartbeatResult, along with the trigger, until feedLoaded. feedLoaded writes the new
 * dates and clears both, so the intended order is: build the address, load the feed, then call
 * feedLoaded. If feedLoaded never runs, the next address repeats the same heartbeat.
 */
#include "app/shell/UpdateFeed.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/values/URL.h"
#include "platform/values/URLComponents.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#ifndef WENDAR_VERSION
// Used when the build defines no version.
#define WENDAR_VERSION "1.0"
#endif

namespace wendar {

namespace {

// Periods in seconds: one day, seven days, and a month counted as 30 days.
constexpr double daySeconds = 86400;
constexpr double weekSeconds = 604800;
constexpr double monthSeconds = 2592000;

// "6.1.0-18-amd64" gives "6.1.0"; missing numbers are 0.
std::string kernelVersion(const std::string& release) {
    // "5.15" gives 5.15.0 and "6.1-rc3" gives 6.1.0. Digits stop at any non-digit, and a missing
    // dot ends the scan.
    int numbers[3] = {0, 0, 0};
    std::size_t position = 0;
    for (int& number : numbers) {
        std::size_t end = position;
        while (end < release.size() && std::isdigit(static_cast<unsigned char>(release[end]))) {
            ++end;
        }
        if (end == position) {
            break;
        }
        number = std::atoi(release.substr(position, end - position).c_str());
        if (end >= release.size() || release[end] != '.') {
            break;
        }
        position = end + 1;
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

// The first preferred language (LANGUAGE), else the locale of messages.
std::string preferredLanguage() {
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string languages = list;
        // "de_DE:en" gives "de_DE". A list starting with ':' gives an empty first entry and falls
        // through to the locale variables.
        std::string first = languages.substr(0, languages.find(':'));
        if (!first.empty()) {
            return first;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value && *value) {
            std::string locale = value;
            // The encoding and modifier are cut, so "en_US.UTF-8" gives "en_US" and "sr_RS@latin"
            // gives "sr_RS". When nothing is set, "C" is returned.
            return locale.substr(0, locale.find_first_of(".@"));
        }
    }
    return "C";
}

double secondsBetween(Date earlier, Date later) {
    return std::chrono::duration<double>(later - earlier).count();
}

} // namespace

UpdateFeed::Environment UpdateFeed::systemEnvironment() {
    Environment environment;
    struct utsname name{};
    // If uname fails, the version is "0.0.0" and the architecture keeps the Environment's starting
    // value.
    if (::uname(&name) == 0) {
        environment.osVersion = kernelVersion(name.release);
        environment.machineArchitecture = name.machine;
    } else {
        environment.osVersion = "0.0.0";
    }
    environment.language = preferredLanguage();
    environment.appVersion = std::string(WENDAR_VERSION);
    // The clock is read on every call, not once when the environment is made.
    environment.now = [] { return currentDate(); };
    return environment;
}

UpdateFeed::DateStore UpdateFeed::userDefaultsStore() {
    // Dates are read from and written to the standard user defaults under the given key.
    return {[](const std::string& key) { return UserDefaults::standard().date(key); },
            [](const std::string& key, Date date) { UserDefaults::standard().set(DefaultsValue(date), key); }};
}

UpdateFeed::UpdateFeed() : UpdateFeed(systemEnvironment(), userDefaultsStore()) {}

UpdateFeed::UpdateFeed(Environment environment, DateStore store)
    : environment_(std::move(environment)), store_(std::move(store)) {}

const char* UpdateFeed::rawValue(UpdateTrigger trigger) {
    // Any trigger other than userInitiated is sent as "scheduled".
    return trigger == UpdateTrigger::userInitiated ? "userInitiated" : "scheduled";
}

const char* UpdateFeed::rawValue(UpdateHeartbeat heartbeat) {
    switch (heartbeat) {
    case UpdateHeartbeat::day:
        return "day";
    case UpdateHeartbeat::week:
        return "week";
    case UpdateHeartbeat::month:
        return "month";
    case UpdateHeartbeat::extra:
        break;
    }
    // extra, and any value outside the enumeration, is sent as "extra".
    return "extra";
}

UpdateFeed::HeartbeatResult UpdateFeed::computeHeartbeatResult() const {
    const Date now = environment_.now();
    // A date never stored counts as the distant past: always due.
    auto due = [&](const char* key, double period) {
        std::optional<Date> last = store_.read(key);
        return !last || secondsBetween(*last, now) >= period;
    };
    HeartbeatResult result;
    result.timestamp = now;
    // The longest period is checked first, and a monthly ping also rewrites the weekly and daily
    // dates. Example: monthly 31 days ago, weekly 3 days ago and daily 2 days ago gives month, and
    // all three dates are rewritten.
    if (due(lastMonthlyPingDefaultsKey, monthSeconds)) {
        result.value = UpdateHeartbeat::month;
        result.keysToUpdate = {lastMonthlyPingDefaultsKey, lastWeeklyPingDefaultsKey, lastDailyPingDefaultsKey};
    } else if (due(lastWeeklyPingDefaultsKey, weekSeconds)) {
        result.value = UpdateHeartbeat::week;
        result.keysToUpdate = {lastWeeklyPingDefaultsKey, lastDailyPingDefaultsKey};
    } else if (due(lastDailyPingDefaultsKey, daySeconds)) {
        result.value = UpdateHeartbeat::day;
        result.keysToUpdate = {lastDailyPingDefaultsKey};
    }
    return result;
}

UpdateFeed::UpdateHeartbeat UpdateFeed::currentHeartbeat() {
    // Computed once and reused until feedLoaded, so repeated addresses report the same heartbeat.
    if (!pendingHeartbeatResult) {
        pendingHeartbeatResult = computeHeartbeatResult();
    }
    return pendingHeartbeatResult->value;
}

std::vector<std::pair<std::string, std::string>> UpdateFeed::queryItems() {
    const UpdateTrigger trigger = currentUpdateTrigger.value_or(UpdateTrigger::scheduled);
    // Pins the trigger so every address built before feedLoaded reports the same trigger.
    currentUpdateTrigger = trigger;
    std::vector<std::pair<std::string, std::string>> items{
        {"osVersion", environment_.osVersion},
        {"language", environment_.language},
        {"arch", environment_.machineArchitecture},
        {"updateTrigger", rawValue(trigger)},
        {"heartbeat", rawValue(currentHeartbeat())},
    };
    // The version is sent only when the environment has one.
    if (environment_.appVersion) {
        items.emplace_back("appVersion", *environment_.appVersion);
    }
    return items;
}

std::optional<std::string> UpdateFeed::makeFeedURL() {
    std::optional<URLComponents> components = URLComponents::fromString(feedEndpoint);
    // An endpoint that does not parse or has no scheme gives nothing, and no heartbeat is
    // computed.
    if (!components || !components->scheme) {
        return std::nullopt;
    }
    std::string query;
    for (const auto& [name, value] : queryItems()) {
        // Only values are percent-encoded and names go as they are, for example
        // osVersion=6.1.0&language=en_US.
        query += (query.empty() ? "" : "&") + name + "=" + percentEncoded(value);
    }
    components->percentEncodedQuery = query;
    std::optional<URL> url = components->url();
    if (!url) {
        return std::nullopt;
    }
    return url->absoluteString();
}

// Falls back to the bare endpoint when no address could be built.
std::string UpdateFeed::feedURLString() { return makeFeedURL().value_or(feedEndpoint); }

void UpdateFeed::feedLoaded() {
    // Without a pending result, no dates are written and the trigger is kept.
    if (!pendingHeartbeatResult) {
        return;
    }
    for (const auto& key : pendingHeartbeatResult->keysToUpdate) {
        store_.write(key, pendingHeartbeatResult->timestamp);
    }
    pendingHeartbeatResult.reset();
    currentUpdateTrigger.reset();
}

} // namespace wendar
