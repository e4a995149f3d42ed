#pragma once

#include "platform/dispatch/SafeDispatchSource.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace wendar {

// The application's update checker: a repeating timer and a check on the
// user's request, each asking the delegate for the feed address and fetching
// it over HTTPS. The delegate hears only that the feed was loaded (a 2xx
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

    // The delegate must outlive the updater.
    explicit Updater(Delegate& delegate);
    ~Updater();

    // A repeating check every interval while automatic checks are on.
    void setUpdateCheckInterval(std::chrono::seconds interval);
    std::chrono::seconds updateCheckInterval() const { return interval_; }
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyChecksForUpdates() const { return automatic_; }

    // A check now. completion (optional) learns whether the feed was loaded.
    void checkForUpdates(std::function<void(bool loaded)> completion = {});

    static constexpr std::size_t maximumFeedBytes = 4 * 1024 * 1024;

private:
    void rescheduleTimer();

    Delegate& delegate_;
    std::chrono::seconds interval_{86400};
    bool automatic_ = false;
    std::unique_ptr<SafeDispatchSource> timer_;
    // Gone with the updater, so a fetch that ends later reports to no one.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendar
