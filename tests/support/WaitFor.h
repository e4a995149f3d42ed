#pragma once

#include <chrono>
#include <functional>

namespace wendar::test {

// Runs the main loop (GLib's default context) until the condition holds or the
// limit has passed; true when it holds. The limit is only for a failing test:
// a passing one goes on as soon as the condition holds, so make it generous.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs the main loop for the whole period. Only for checks that something does
// NOT happen (nothing written, nothing opened): a positive check waits for its
// condition with waitFor instead.
void idleFor(std::chrono::milliseconds period);

// Dispatches what the main loop has ready now (queued callbacks, bytes already
// in a socket), without waiting for more.
void runPendingEvents();

} // namespace wendar::test
