/*
 * Gives the session clock its time from std::chrono::steady_clock, which never runs backward.
 */
#include "app/session/SteadySessionClock.h"

namespace wendar {

SessionClock::time_point SteadySessionClock::now() const { return std::chrono::steady_clock::now(); }

} // namespace wendar
