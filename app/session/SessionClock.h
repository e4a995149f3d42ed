#pragma once

#include <chrono>

namespace wendar {

// Where the session reads the time for its waits on the remote agent. The real
// one is SteadySessionClock; a test drives its own, so that a verdict about a
// time limit follows what the session has seen, not how fast the machine runs
// the test. Used on the main thread only.
class SessionClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~SessionClock() = default;
    virtual time_point now() const = 0;
};

} // namespace wendar
