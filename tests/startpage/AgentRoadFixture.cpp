#include "tests/startpage/AgentRoadFixture.h"

#include "tests/session/SessionEndToEnd.h"
#include "tests/support/PrivateAccessibilityBus.h"

#include <cstdlib>

namespace wendar::test {

void AgentRoadFixture::startApp(const std::string& applicationName) {
    if (!std::getenv("GTK_A11Y")) {
        static PrivateAccessibilityBus accessibilityBus; // before the toolkit starts
    }
    // Reading a repository asks GLib's proxy settings; kept in memory, they
    // take no connection to the private bus.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    app = new AppEndToEnd(applicationName);
}

void AgentRoadFixture::endApp() {
    delete app;
    app = nullptr;
    world->sshd().stopUserProcesses(); // the agent and the backends it started
}

} // namespace wendar::test
