#pragma once

#include <string>

namespace wendar::test {

// The update feed that every application of a test program checks: a server
// on loopback that this program starts on first use. The application checks
// for updates on its own, and with fresh defaults the first check is due at
// launch; this library names the feed's fixed address for every program that
// links it (UpdateFeed::defaultFeedEndpoint), so that no test, told or not,
// asks the product's public feed host.
std::string loopbackUpdateFeedAddress();

} // namespace wendar::test
