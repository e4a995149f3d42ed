/*
 * Tests how a Date, built from microseconds since 1970, converts to and from double seconds. The
 * seconds are counted from 1970 or from the reference date, which is 978307200 seconds later.
 * Numbers that no Date can hold must give nullopt from both conversions.
 */
#include "platform/values/Date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wendar {
namespace {

using std::chrono::microseconds;

TEST(DateTest, ConvertsBetweenBothEpochs) {
    const Date epoch{microseconds(0)};
    EXPECT_EQ(timeIntervalSince1970(epoch), 0.0);
    // The 1970 epoch lies 978307200 seconds before the reference date, so it reads as negative
    // from there.
    EXPECT_EQ(timeIntervalSinceReferenceDate(epoch), -978307200.0);
    EXPECT_EQ(dateWithTimeIntervalSinceReferenceDate(0), Date(microseconds(978307200LL * 1000000)));
    EXPECT_EQ(dateWithTimeIntervalSince1970(-1.5), Date(microseconds(-1500000)));
}

TEST(DateTest, EveryMicrosecondSurvivesATripThroughSeconds) {
    // Dates around now, each with a different sub-second part, in both encodings.
    const int64_t base = 1733000000LL * 1000000;
    // The offsets give sub-second parts from 1 to 999999 microseconds, a value just past one
    // second, one negative offset and one just under a day. For each, converting from double
    // seconds back to whole microseconds must give the same value.
    for (int64_t offset : {0LL, 1LL, 7LL, 123456LL, 999999LL, 1000001LL, -1LL, 86399999999LL}) {
        const Date date{microseconds(base + offset)};
        EXPECT_EQ(dateWithTimeIntervalSince1970(timeIntervalSince1970(date)), date) << offset;
        EXPECT_EQ(dateWithTimeIntervalSinceReferenceDate(timeIntervalSinceReferenceDate(date)), date)
            << offset;
    }
    // The current clock value, whatever its precision, must also survive the reference-date round
    // trip.
    const Date now = currentDate();
    EXPECT_EQ(dateWithTimeIntervalSinceReferenceDate(timeIntervalSinceReferenceDate(now)), now);
}

TEST(DateTest, RefusesNumbersNoDateCanHold) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), 1e300, -1e19}) {
        EXPECT_EQ(dateWithTimeIntervalSince1970(bad), std::nullopt) << bad;
        EXPECT_EQ(dateWithTimeIntervalSinceReferenceDate(bad), std::nullopt) << bad;
    }
}

} // namespace
} // namespace wendar
