#pragma once

#include "app/session/BrowserSession.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <functional>

namespace wendar {

// The start page's box about the agent on the server, while it is not
// connected: the offer to run it ("Run"), the build under way ("Building…",
// the box itself then holding the keyboard), why it did not run ("Retry",
// "View Full Error"), or that it is newer than this application. Made anew
// with the page's column; its widgets are managed, for the column that appends
// the box, and the page keeps the pointers for its keyboard focus and tests.
// Main thread only.
class StartPageAgentBox {
public:
    // The box for the state (any but notChecked and connected); run is what the
    // main button does, viewFullError what "View Full Error" does.
    StartPageAgentBox(const BrowserSession::KestroAgentState& state, const std::function<void()>& run,
                      const std::function<void()>& viewFullError);

    Gtk::Box& box() const { return *box_; }
    // "Run", "Building…" or "Retry"; none for an agent newer than the application.
    Gtk::Button* mainButton() const { return mainButton_; }
    // "View Full Error", after a failure only.
    Gtk::Button* errorButton() const { return errorButton_; }

private:
    Gtk::Box* box_ = nullptr;
    Gtk::Button* mainButton_ = nullptr;
    Gtk::Button* errorButton_ = nullptr;
};

} // namespace wendar
