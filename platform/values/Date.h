#pragma once

#include <chrono>
#include <optional>

namespace wendar {

// A point in time as the application stores it. Microseconds are fine enough for
// every time it keeps (last use of a port, log arrival, repository stamps) and,
// unlike nanoseconds, survive a trip through a JSON number of seconds exactly for
// any date within a few thousand years of now.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Now, cut to microseconds.
Date currentDate();

// 2001-01-01 00:00:00 UTC, the zero of the stored "seconds since the reference
// date" numbers, as seconds since 1970.
inline constexpr double referenceDateSince1970 = 978307200.0;

double timeIntervalSince1970(Date date);
double timeIntervalSinceReferenceDate(Date date);

// The date that many seconds after the epoch, rounded to the nearest microsecond;
// none for a number that is not finite or lies outside what a Date can hold.
std::optional<Date> dateWithTimeIntervalSince1970(double seconds);
std::optional<Date> dateWithTimeIntervalSinceReferenceDate(double seconds);

} // namespace wendar
