#pragma once

#include "app/servers/ServerSelectionPresenter.h"

#include <gtkmm/applicationwindow.h>
#include <gtkmm/label.h>

namespace wendar {

// The "Select Server" window until the server list and the connect flow exist:
// an empty window with that title, so that the application has a window to
// start with.
class EmptyServerSelectionWindow : public ServerSelectionPresenter {
public:
    EmptyServerSelectionWindow();
    ~EmptyServerSelectionWindow() override;

    void presentServerSelection() override;
    Gtk::ApplicationWindow& window() { return window_; }

private:
    Gtk::ApplicationWindow window_;
    Gtk::Label placeholder_;
};

} // namespace wendar
