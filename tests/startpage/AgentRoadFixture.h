#pragma once

// The fixture of a test program whose tests walk the whole road of the start
// page against the session world's server (tests/session/SessionEndToEnd.h):
// the real app, started once before the program's first test and ended after
// its last, and then what the agent and the backends it started left running
// on the server stopped. Unless the toolkit's accessibility is turned to its
// test backend (GTK_A11Y), the app's widgets go on an accessibility bus of the
// program's own, read as a screen reader reads them.

#include "tests/content/AppEndToEnd.h"

#include <gtest/gtest.h>

#include <string>

namespace wendar::test {

class AgentRoadFixture : public ::testing::Test {
protected:
    // From the program's SetUpTestSuite and TearDownTestSuite.
    static void startApp(const std::string& applicationName);
    static void endApp();

    static inline AppEndToEnd* app = nullptr;
};

} // namespace wendar::test
