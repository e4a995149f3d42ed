/*
 * Runs the update schedule and the feed fetches. A due timer calls checkForUpdates, which stores
 * the check date, reschedules from it and starts fetchFeed, which hands the body to the delegate.
 * The schedule counter and alive flag, watched through weak pointers, make a stale timer or a
 * fetch that outlives the updater do nothing.
 */
#include "platform/update/Updater.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Task.h"
#include "platform/net/HTTPClient.h"
#include "platform/values/Date.h"
#include "platform/values/URL.h"

#include <algorithm>
#include <optional>

namespace wendar {

namespace {

Task<void> fetchFeed(Updater* updater, Updater::Delegate* delegate, std::weak_ptr<bool> alive, std::string address,
                     std::function<void(bool)> completion) {
    bool loaded = false;
    std::string body;
    // Only a secure address, or a loopback one that tests serve.
    std::optional<URL> url = URL::parse(address);
    if (url && (url->scheme() == "https" || (url->scheme() == "http" && url->host() == "127.0.0.1"))) {
        try {
            std::vector<uint8_t> bytes = co_await HTTPClient::fetch(*url, Updater::maximumFeedBytes);
            body.assign(bytes.begin(), bytes.end());
            loaded = true;
        } catch (const std::exception&) {
        }
    }
    // The updater may have been destroyed during the await; alive_ went with it, so neither
    // updater nor delegate is touched.
    if (alive.expired()) {
        co_return;
    }
    if (loaded) {
        delegate->updaterDidFinishLoadingFeed(*updater, body);
    }
    if (completion) {
        completion(loaded);
    }
}

} // namespace

Updater::Updater(Delegate& delegate, UserDefaults& defaults) : delegate_(delegate), defaults_(defaults) {}

Updater::~Updater() = default;

void Updater::setUpdateCheckInterval(std::chrono::seconds interval) {
    interval_ = interval;
    rescheduleTimer();
}

void Updater::setAutomaticallyChecksForUpdates(bool on) {
    automatic_ = on;
    rescheduleTimer();
}

void Updater::rescheduleTimer() {
    // Bumping even when automatic checks are off makes every queued timer stale, which is how
    // turning them off cancels a pending check.
    const std::uint64_t schedule = ++*schedule_;
    if (!automatic_ || interval_.count() <= 0) {
        return;
    }
    // Due an interval after the last check; at once when there was none. A
    // last check in the future (the clock was set back) waits one interval.
    const Date now = currentDate();
    std::chrono::microseconds wait(0);
    if (std::optional<Date> last = defaults_.date(lastCheckDefaultsKey)) {
        wait = std::chrono::duration_cast<std::chrono::microseconds>(*last + interval_ - now);
        // With a one-day interval, a check 3600 s ago waits 82800 s; one 100 s in the future gives
        // 86500 s, clamped to 86400.
        wait = std::clamp<std::chrono::microseconds>(wait, std::chrono::microseconds(0), interval_);
    }
    // Rounded up so the timer never fires before the check is due.
    DispatchQueue::main().asyncAfter(std::chrono::ceil<std::chrono::milliseconds>(wait),
                                     [this, schedule, current = std::weak_ptr<std::uint64_t>(schedule_)] {
                                         auto latest = current.lock();
                                         if (latest && *latest == schedule) {
                                             checkForUpdates();
                                         }
                                     });
}

void Updater::checkForUpdates(std::function<void(bool loaded)> completion) {
    // Stored before rescheduling so the new timer counts a full interval from this check.
    defaults_.set(DefaultsValue(currentDate()), lastCheckDefaultsKey);
    rescheduleTimer();
    spawn(fetchFeed(this, &delegate_, alive_, delegate_.feedURLStringForUpdater(*this), std::move(completion)));
}

} // namespace wendar
