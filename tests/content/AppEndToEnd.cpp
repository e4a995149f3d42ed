/*
 * Runs the real app for the end-to-end tab tests. The constructor points the XDG folders at a
 * temporary folder and installs the recording desktop before the AppDelegate exists, then
 * registers the app on the bus. The destructor tears these down in reverse order. The free helpers
 * drive a tab through its address bar and poll until a finished page shows.
 */
#include "tests/content/AppEndToEnd.h"

#include "app/session/ErrorText.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/window/GtkTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace wendar::test {

using namespace std::chrono_literals;

AppEndToEnd::AppEndToEnd(const std::string& applicationName) {
    initGtk();
    // Set before the app starts, so it keeps its configuration, data and cache under config_, e.g.
    // "<tmp>/XDG_CACHE_HOME".
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        setenv(name, (config_.path() + "/" + name).c_str(), 1);
    }
    DesktopActions::setShared(desktop_);
    // The pid suffix gives each test process its own application name on the bus.
    shell_ = std::make_unique<AppDelegate>(applicationName + std::to_string(getpid()));
    EXPECT_TRUE(shell_->application()->register_application());
    // Keeps the test process alive if the bus connection closes.
    g_dbus_connection_set_exit_on_close(
        g_application_get_dbus_connection(G_APPLICATION(shell_->application()->gobj())), FALSE);
}

AppEndToEnd::~AppEndToEnd() {
    // Lets queued callbacks run while shell_ still exists.
    runPendingEvents();
    shell_.reset();
    DesktopActions::setShared(nullptr);
    // The defaults write in the background into the folder that goes with this.
    UserDefaults::standard().synchronize();
}

std::shared_ptr<BrowserWindowController> AppEndToEnd::openServerWindow(const SavedServer& server) {
    auto session = world->createSession(server);
    auto login = start(session->connect());
    EXPECT_TRUE(finishes(login, 45s));
    EXPECT_FALSE(login->error) << describeError(login->error);
    auto tab = shell_->openBrowserWindow(session);
    EXPECT_TRUE(waitFor([&] { return tab->tabPageView().get_mapped(); }, 30s));
    return tab;
}

void typeIntoAddressBar(const std::shared_ptr<BrowserWindowController>& tab, const std::string& text) {
    AddressBarView& bar = tab->tabPageView().addressBar();
    bar.beginEditing();
    // Setting text before the edit transition ends could be lost.
    ASSERT_TRUE(waitFor([&] { return !bar.isTransitioningToEdit(); }, 30s));
    bar.editField().set_text(text);
    // Emitting "activate" stands in for pressing Return.
    g_signal_emit_by_name(bar.editField().gobj(), "activate");
}

bool showsWebPage(BrowserContentView& content, const std::string& title, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            // The title alone can match mid-load; waiting for loading to stop means the page is
            // finished.
            return content.visiblePage() == "web" && content.currentPageTitle() == title &&
                   !webkit_web_view_is_loading(content.webView());
        },
        timeout);
}

} // namespace wendar::test
