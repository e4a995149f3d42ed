#include "app/session/SSHCommandLogger.h"

#include "platform/defaults/NotificationCenter.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace std::chrono_literals;

// Nothing adds entries yet, so only the announcement of a clear can be seen.
TEST(SSHCommandLogger, ClearAnnouncesOnceAfterItReturns) {
    int announcements = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(SSHCommandLogger::entriesUpdatedNotification, nullptr,
                                                                 [&](const Notification&) { announcements++; });
    SSHCommandLogger::shared().clear();
    EXPECT_EQ(announcements, 0) << "the notification comes after clear() has returned";
    DispatchQueue::runMainUntil([&] { return announcements > 0; }, 5s);
    DispatchQueue::runMainUntil([] { return false; }, 20ms); // no second announcement
    EXPECT_EQ(announcements, 1);
    NotificationCenter::defaultCenter().removeObserver(token);
}
