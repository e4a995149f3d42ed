#pragma once

#include "platform/defaults/UserDefaults.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wendar {

// The application's update checker: automatic checks every interval and a
// check on the user's request, each asking the delegate for the feed address
// and fetching it over HTTPS. The date of the last check is kept in the user
// defaults, so the schedule survives restarts: with automatic checks on, a
// check runs at once when an interval has passed since the last one (or there
// was none), and then once every interval. The delegate hears only that the feed was loaded (a 2xx
// answer); a failed fetch is reported to nobody but the optional completion.
// What the feed holds is not read: nothing is downloaded or installed.
//
// Main queue only.
class Updater {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Asked before every check.
        virtual std::string feedURLStringForUpdater(Updater& updater) = 0;
        // The feed was fetched; body: the feed's bytes, unread by the updater.
        virtual void updaterDidFinishLoadingFeed(Updater& updater, const std::string& body) = 0;
    };

    static constexpr const char* lastCheckDefaultsKey = "UpdaterLastCheckDate";

    // The delegate and the defaults must outlive the updater.
    explicit Updater(Delegate& delegate, UserDefaults& defaults = UserDefaults::standard());
    ~Updater();

    // A check every interval, counted from the last check, while automatic
    // checks are on.
    void setUpdateCheckInterval(std::chrono::seconds interval);
    std::chrono::seconds updateCheckInterval() const { return interval_; }
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyChecksForUpdates() const { return automatic_; }

    // A check now; it counts as the last check. completion (optional) learns
    // whether the feed was loaded.
    void checkForUpdates(std::function<void(bool loaded)> completion = {});

    static constexpr std::size_t maximumFeedBytes = 4 * 1024 * 1024;

private:
    void rescheduleTimer();

    Delegate& delegate_;
    UserDefaults& defaults_;
    std::chrono::seconds interval_{86400};
    bool automatic_ = false;
    // Counts the schedules made: a scheduled check of an older one does nothing.
    std::shared_ptr<std::uint64_t> schedule_ = std::make_shared<std::uint64_t>(0);
    // Gone with the updater, so a fetch that ends later reports to no one.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendar
