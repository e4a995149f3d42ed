#pragma once

#include <string>

namespace wendar {
class AppDelegate;
}

namespace wendar::test {

// Sends the update checks of a test's application to a feed that this test
// program serves on loopback. The application checks for updates on its own,
// and with fresh defaults the first check is due at launch: left alone, every
// test that launches an application would ask the product's public feed host.
// Call before the application registers (its launch schedules the first check).
void useLoopbackUpdateFeed(AppDelegate& shell);

// The feed address that useLoopbackUpdateFeed gives (one server per program).
std::string loopbackUpdateFeedAddress();

} // namespace wendar::test
