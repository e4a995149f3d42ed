#pragma once

#include "app/session/SessionClock.h"

namespace wendar::test {

// A session clock that moves only when the test moves it: a case about a time
// limit then decides by what the session has seen, whatever the machine's load.
class ManualSessionClock final : public SessionClock {
public:
    time_point now() const override { return now_; }
    void advance(std::chrono::milliseconds by) { now_ += by; }

private:
    time_point now_ = std::chrono::steady_clock::now();
};

} // namespace wendar::test
