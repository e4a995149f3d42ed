#pragma once

#include "app/session/SessionClock.h"

namespace wendar {

// The session's clock outside tests: the monotonic clock.
class SteadySessionClock final : public SessionClock {
public:
    time_point now() const override;
};

} // namespace wendar
