#pragma once

#include "platform/dispatch/LifetimeToken.h"
#include "app/shell/NewBackendProjectViewController.h"
#include "app/window/BrowserWindowHost.h"

#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace wendar {

// The "New Backend App" window around a NewBackendProjectViewController. Made
// hidden; show() presents it (again: brings it to the front with its fields as
// they are). When it closes (Cancel, after the alert, or its close button),
// onWindowClose runs from the main loop just after, so the owner may drop the
// controller there. Main thread only.
class NewBackendProjectWindowController : public NewBackendAppWindow {
public:
    explicit NewBackendProjectWindowController(const std::filesystem::path& resourcesFolder);
    // With the application's own templates.
    NewBackendProjectWindowController();
    ~NewBackendProjectWindowController() override;
    NewBackendProjectWindowController(const NewBackendProjectWindowController&) = delete;
    NewBackendProjectWindowController& operator=(const NewBackendProjectWindowController&) = delete;

    void show() override;
    void close();

    Gtk::Window& window() { return window_; }
    NewBackendProjectViewController& creationViewController() { return creationViewController_; }

private:
    Gtk::Window window_;
    NewBackendProjectViewController creationViewController_;
    dispatch::LifetimeToken lifetime_;
};

} // namespace wendar
