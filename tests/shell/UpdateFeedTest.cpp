// The update feed's address, its heartbeat and the ping dates, and a real
// check against a loopback HTTP server.

#include "app/shell/UpdateFeed.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/update/Updater.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Heartbeat = UpdateFeed::UpdateHeartbeat;

namespace {

constexpr auto daily = UpdateFeed::lastDailyPingDefaultsKey;
constexpr auto weekly = UpdateFeed::lastWeeklyPingDefaultsKey;
constexpr auto monthly = UpdateFeed::lastMonthlyPingDefaultsKey;

// A feed over an in-memory date store and a clock that the test moves.
struct FeedWorld {
    std::map<std::string, Date> dates;
    Date now = Date(std::chrono::seconds(1'800'000'000));
    std::optional<std::string> appVersion = "1.2";
    UpdateFeed feed{UpdateFeed::Environment{"6.1.0", "de_DE", "x86_64", std::nullopt, [this] { return now; }},
                    UpdateFeed::DateStore{[this](const std::string& key) -> std::optional<Date> {
                                              auto found = dates.find(key);
                                              return found == dates.end() ? std::nullopt
                                                                          : std::optional(found->second);
                                          },
                                          [this](const std::string& key, Date date) { dates[key] = date; }}};
    Date ago(std::chrono::seconds age) const { return now - age; }
};

std::map<std::string, std::string> queryOf(const std::string& url) {
    std::map<std::string, std::string> items;
    std::string query = url.substr(url.find('?') + 1);
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t end = query.find('&', start);
        std::string item = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        items[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return items;
}

} // namespace

TEST(UpdateFeedTest, TheWidestDuePeriodIsReportedAndLoadingResetsItAndEveryShorterOne) {
    using std::chrono::seconds;
    const seconds day(86400), week(604800), month(2592000);
    struct Case {
        const char* name;
        std::map<std::string, seconds> ages; // absent: never pinged
        Heartbeat expected;
        std::vector<std::string> updated;
    };
    const std::vector<Case> cases{
        {"first run", {}, Heartbeat::month, {monthly, weekly, daily}},
        {"all eight days old", {{daily, 8 * day}, {weekly, 8 * day}, {monthly, 8 * day}}, Heartbeat::week, {weekly, daily}},
        {"daily exactly one day old", {{daily, day}, {weekly, day}, {monthly, day}}, Heartbeat::day, {daily}},
        {"one second short of a day", {{daily, day - seconds(1)}, {weekly, day}, {monthly, day}}, Heartbeat::extra, {}},
        {"monthly exactly thirty days old", {{daily, seconds(60)}, {weekly, seconds(60)}, {monthly, month}}, Heartbeat::month,
         {monthly, weekly, daily}},
        {"weekly exactly seven days old", {{daily, seconds(60)}, {weekly, week}, {monthly, week}}, Heartbeat::week,
         {weekly, daily}},
        {"dates in the future are not due", {{daily, -day}, {weekly, -day}, {monthly, -day}}, Heartbeat::extra, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedWorld world;
        for (const auto& [key, age] : c.ages) {
            world.dates[key] = world.ago(age);
        }
        const auto before = world.dates;
        UpdateFeed::HeartbeatResult result = world.feed.computeHeartbeatResult();
        EXPECT_EQ(result.value, c.expected);
        EXPECT_EQ(result.keysToUpdate, c.updated);

        // Nothing moves until the feed has been loaded; then exactly the listed dates do.
        ASSERT_TRUE(world.feed.makeFeedURL());
        EXPECT_EQ(world.dates, before);
        world.feed.feedLoaded();
        for (const char* key : {daily, weekly, monthly}) {
            const bool moved = std::find(c.updated.begin(), c.updated.end(), key) != c.updated.end();
            if (moved) {
                EXPECT_EQ(world.dates.at(key), world.now) << key;
            } else {
                EXPECT_EQ(world.dates.count(key) ? std::optional(world.dates.at(key)) : std::nullopt,
                          before.count(key) ? std::optional(before.at(key)) : std::nullopt)
                    << key;
            }
        }
    }
}

TEST(UpdateFeedTest, TheAddressCarriesEveryItemInOrderAndThePendingHeartbeatUntilALoad) {
    FeedWorld world;
    world.feed.currentUpdateTrigger = UpdateFeed::UpdateTrigger::userInitiated;
    EXPECT_EQ(world.feed.feedURLString(), "https://updates.wendar.dev/appcast.xml?osVersion=6.1.0&language=de_DE"
                                          "&arch=x86_64&updateTrigger=userInitiated&heartbeat=month");

    // Without a load in between, the next request keeps the heartbeat and the trigger.
    world.now += std::chrono::hours(1);
    auto again = queryOf(world.feed.feedURLString());
    EXPECT_EQ(again["heartbeat"], "month");
    EXPECT_EQ(again["updateTrigger"], "userInitiated");

    // After a load, an automatic check one hour later is "scheduled" and "extra".
    world.feed.feedLoaded();
    world.now += std::chrono::hours(1);
    auto later = queryOf(world.feed.feedURLString());
    EXPECT_EQ(later["heartbeat"], "extra");
    EXPECT_EQ(later["updateTrigger"], "scheduled");

    // The application version comes last; values are percent-encoded.
    UpdateFeed versioned({"6.1.0", "sr@latin", "arm64", "1.2 beta", [&] { return world.now; }},
                         {[](const std::string&) { return std::nullopt; }, [](const std::string&, Date) {}});
    EXPECT_EQ(versioned.feedURLString(), "https://updates.wendar.dev/appcast.xml?osVersion=6.1.0&language=sr%40latin"
                                         "&arch=arm64&updateTrigger=scheduled&heartbeat=month&appVersion=1.2%20beta");

    // An endpoint that does not parse is handed back as it is, touching nothing.
    UpdateFeed broken = versioned;
    broken.currentUpdateTrigger.reset();
    broken.pendingHeartbeatResult.reset();
    broken.feedEndpoint = "not a url";
    EXPECT_EQ(broken.feedURLString(), "not a url");
    EXPECT_FALSE(broken.currentUpdateTrigger);
    EXPECT_FALSE(broken.pendingHeartbeatResult);
}

TEST(UpdateFeedTest, ACheckFetchesTheFeedFromTheServerAndOnlyASuccessAdvancesThePingDates) {
    TemporaryDirectory folder;
    std::ofstream(folder.file("appcast.xml")) << "<rss/>";
    LoopbackHttpServer server(folder.path());

    struct Delegate : Updater::Delegate {
        FeedWorld world;
        std::vector<std::string> requested;
        std::string loadedBody;
        std::string feedURLStringForUpdater(Updater&) override {
            requested.push_back(world.feed.feedURLString());
            return requested.back();
        }
        void updaterDidFinishLoadingFeed(Updater&, const std::string& body) override {
            loadedBody = body;
            world.feed.feedLoaded();
        }
    } delegate;
    UserDefaults defaults(UserDefaults::FileLocation{folder.file("defaults.json")});
    Updater updater(delegate, defaults);

    // A missing feed (404) is no success: the dates stay, the heartbeat stays pending.
    delegate.world.feed.feedEndpoint = server.url("missing.xml");
    std::optional<bool> result;
    updater.checkForUpdates([&](bool loaded) { result = loaded; });
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return result.has_value(); }, 10s));
    EXPECT_FALSE(*result);
    EXPECT_TRUE(delegate.world.dates.empty());
    EXPECT_TRUE(delegate.world.feed.pendingHeartbeatResult);

    delegate.world.feed.feedEndpoint = server.url("appcast.xml");
    result.reset();
    updater.checkForUpdates([&](bool loaded) { result = loaded; });
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return result.has_value(); }, 10s));
    EXPECT_TRUE(*result);
    EXPECT_EQ(delegate.loadedBody, "<rss/>");
    EXPECT_EQ(queryOf(delegate.requested.back())["heartbeat"], "month");
    EXPECT_EQ(delegate.world.dates.size(), 3u);
    EXPECT_FALSE(delegate.world.feed.pendingHeartbeatResult);

    // Plain http is fetched from the loopback address only: not even from this
    // same server under a name.
    delegate.world.feed.feedEndpoint = "http://localhost:" + std::to_string(server.port()) + "/appcast.xml";
    result.reset();
    updater.checkForUpdates([&](bool loaded) { result = loaded; });
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return result.has_value(); }, 10s));
    EXPECT_FALSE(*result);

    // Automatic checks run on the daily timer.
    updater.setUpdateCheckInterval(std::chrono::seconds(86400));
    updater.setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    EXPECT_EQ(updater.updateCheckInterval(), std::chrono::seconds(86400));
}

// Automatic checks keep to a daily schedule across launches: the date of the
// last check is kept in the defaults; a launch checks at once when a day has
// passed since (or there was no check yet), and otherwise waits for the rest
// of the day; each check schedules the next.
TEST(UpdateFeedTest, AutomaticChecksRunAtLaunchWhenDueAndThenEveryInterval) {
    TemporaryDirectory folder;
    std::ofstream(folder.file("appcast.xml")) << "<rss/>";
    LoopbackHttpServer server(folder.path());
    struct Delegate : Updater::Delegate {
        std::string address;
        int requests = 0;
        std::string feedURLStringForUpdater(Updater&) override {
            ++requests;
            return address;
        }
        void updaterDidFinishLoadingFeed(Updater&, const std::string&) override {}
    };
    UserDefaults defaults(UserDefaults::FileLocation{folder.file("defaults.json")});
    auto launch = [&](Delegate& delegate, std::chrono::seconds interval) {
        delegate.address = server.url("appcast.xml");
        auto updater = std::make_unique<Updater>(delegate, defaults);
        updater->setUpdateCheckInterval(interval);
        updater->setAutomaticallyChecksForUpdates(true);
        return updater;
    };
    const auto key = Updater::lastCheckDefaultsKey;

    struct Case {
        const char* what;
        std::optional<std::chrono::seconds> lastCheckAge; // none: never checked
        bool checksAtLaunch;
    } cases[] = {
        {"first launch", std::nullopt, true},
        {"checked 25 hours ago", std::chrono::hours(25), true},
        {"checked an hour ago", std::chrono::hours(1), false},
        {"last check in the future", -std::chrono::hours(2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lastCheckAge) {
            defaults.set(DefaultsValue(currentDate() - *c.lastCheckAge), key);
        } else {
            defaults.removeObject(key);
        }
        const Date launched = currentDate();
        Delegate delegate;
        auto updater = launch(delegate, std::chrono::hours(24));
        if (c.checksAtLaunch) {
            EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return delegate.requests == 1; }, 10s));
            ASSERT_TRUE(defaults.date(key));
            EXPECT_GE(*defaults.date(key), launched);
        } else {
            // Nothing happens: a window, not a wait for a condition.
            DispatchQueue::runMainUntil([] { return false; }, 300ms);
            EXPECT_EQ(delegate.requests, 0);
        }
    }

    // Each check schedules the next one an interval later.
    defaults.removeObject(key);
    Delegate delegate;
    auto updater = launch(delegate, std::chrono::seconds(1));
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return delegate.requests >= 3; }, 30s));
}
