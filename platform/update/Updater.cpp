#include "platform/update/Updater.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Task.h"
#include "platform/net/HTTPClient.h"
#include "platform/values/URL.h"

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

Updater::Updater(Delegate& delegate) : delegate_(delegate) {}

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
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (!automatic_ || interval_.count() <= 0) {
        return;
    }
    auto source = DispatchSource::makeTimer(std::chrono::duration_cast<std::chrono::milliseconds>(interval_),
                                            DispatchQueue::main());
    source->setEventHandler([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) {
            checkForUpdates();
        }
    });
    timer_ = std::make_unique<SafeDispatchSource>(source, false);
    timer_->resume();
}

void Updater::checkForUpdates(std::function<void(bool loaded)> completion) {
    spawn(fetchFeed(this, &delegate_, alive_, delegate_.feedURLStringForUpdater(*this), std::move(completion)));
}

} // namespace wendar
