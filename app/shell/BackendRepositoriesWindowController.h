#pragma once

#include "platform/dispatch/LifetimeToken.h"
#include "app/shell/BackendRepositoriesViewController.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace wendar {

// The "Settings" window around a BackendRepositoriesViewController. Made hidden;
// show() presents it (again: brings it to the front). When the user closes it,
// onClose runs from the main loop just after, so the owner may drop the
// controller there. Main thread only.
class BackendRepositoriesWindowController {
public:
    BackendRepositoriesWindowController();
    ~BackendRepositoriesWindowController();
    BackendRepositoriesWindowController(const BackendRepositoriesWindowController&) = delete;
    BackendRepositoriesWindowController& operator=(const BackendRepositoriesWindowController&) = delete;

    void show();
    void close();

    Gtk::Window& window() { return window_; }
    BackendRepositoriesViewController& repositoriesViewController() { return repositoriesViewController_; }

    std::function<void()> onClose;

private:
    Gtk::Window window_;
    BackendRepositoriesViewController repositoriesViewController_;
    dispatch::LifetimeToken lifetime_;
};

} // namespace wendar
