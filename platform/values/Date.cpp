#include "platform/values/Date.h"

#include <cmath>

namespace wendar {

namespace {
constexpr std::chrono::microseconds referenceDateOffset(int64_t(referenceDateSince1970) * 1000000);
}

Date currentDate() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

double timeIntervalSince1970(Date date) {
    // Whole seconds and the fraction apart: the fraction keeps its digits however
    // large the seconds are.
    const auto micros = date.time_since_epoch().count();
    const auto whole = micros / 1000000;
    const auto fraction = micros % 1000000;
    return double(whole) + double(fraction) / 1e6;
}

double timeIntervalSinceReferenceDate(Date date) { return timeIntervalSince1970(date - referenceDateOffset); }

std::optional<Date> dateWithTimeIntervalSince1970(double seconds) {
    // About 292,000 years either way fit into signed 64-bit microseconds; stay well inside.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e12) {
        return std::nullopt;
    }
    const double whole = std::floor(seconds);
    const double fraction = seconds - whole;
    const auto micros = int64_t(whole) * 1000000 + std::llround(fraction * 1e6);
    return Date(std::chrono::microseconds(micros));
}

std::optional<Date> dateWithTimeIntervalSinceReferenceDate(double seconds) {
    // Read as seconds since 1970 first, so both keep the same rounding; then move.
    const auto date = dateWithTimeIntervalSince1970(seconds);
    if (!date) {
        return std::nullopt;
    }
    return *date + referenceDateOffset;
}

} // namespace wendar
