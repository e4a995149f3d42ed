#pragma once

// The real app for the end-to-end tests of a tab: an AppDelegate registered on
// the private bus of the session world (tests/session/SessionEndToEnd.h), with
// configuration folders of its own and a recording desktop, and helpers that
// drive a tab as a user does.

#include "app/content/BrowserContentView.h"
#include "app/shell/AppDelegate.h"
#include "app/window/BrowserWindowController.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/TemporaryDirectory.h"

#include <chrono>
#include <memory>
#include <string>

namespace wendar::test {

class AppEndToEnd {
public:
    // Points the XDG folders into a temporary folder, puts a recording desktop
    // in place of the real one while this lives and starts the app under a name
    // of this program. Call once per program, before any test of it runs.
    explicit AppEndToEnd(const std::string& applicationName);
    ~AppEndToEnd();
    AppEndToEnd(const AppEndToEnd&) = delete;
    AppEndToEnd& operator=(const AppEndToEnd&) = delete;

    AppDelegate& shell() { return *shell_; }
    // What the app's windows beeped and opened.
    const std::shared_ptr<RecordingDesktop>& desktop() const { return desktop_; }

    // A logged-in session of the saved server and its first window.
    std::shared_ptr<BrowserWindowController> openServerWindow(const SavedServer& server);

private:
    TemporaryDirectory config_;
    std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
    std::unique_ptr<AppDelegate> shell_;
};

// Types the text into the tab's address bar and presses Return.
void typeIntoAddressBar(const std::shared_ptr<BrowserWindowController>& tab, const std::string& text);

// Whether the tab comes to show a finished web page with this title.
bool showsWebPage(BrowserContentView& content, const std::string& title,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace wendar::test
