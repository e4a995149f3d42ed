#pragma once

#include <gtkmm/application.h>

#include <functional>

namespace wendar {

// What the application shell needs of the server selection window's
// controller. The shell creates one through its makeServerSelectionWindowController,
// keeps it while its window is open, and learns of the close through onDismiss
// (which the controller calls once, when its window closes; the shell then drops
// the controller, so it must not touch itself afterwards).
//
// Main queue only.
class ServerSelectionPresenter {
public:
    virtual ~ServerSelectionPresenter() = default;

    // The application the window joins when first shown; none leaves it alone.
    Glib::RefPtr<Gtk::Application> application;
    std::function<void()> onDismiss;

    // Shows the window (again) and brings it to the front.
    virtual void presentServerSelection() = 0;
};

} // namespace wendar
