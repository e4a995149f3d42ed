#pragma once

#include "app/window/AddressBarView.h"
#include "app/window/ToolbarMenuButton.h"

#include <gtkmm.h>

namespace wendar {

// The toolbar at the top of a browser tab: Back and Forward, the centred address
// item (the address bar with its small reload button), Share, New Tab and Tab
// Overview. It only builds and lays out the controls; the window controller
// connects them and decides what is enabled. Main thread only.
class BrowserToolbarView : public Gtk::CenterBox {
public:
    BrowserToolbarView();

    Gtk::Button backButton;
    Gtk::Button forwardButton;
    AddressBarView addressBar;
    Gtk::Button reloadButton;
    Gtk::Button shareButton;
    Gtk::Button newTabButton;
    ToolbarMenuButton tabOverviewButton;

    // Shows or hides the reload button inside the address item.
    void setReloadButtonVisible(bool visible);
    // The address item follows the window's width: 300 to 400 pixels wide.
    void setAddressItemWidth(int windowWidth);
    int addressItemWidth() const { return addressItem_.property_width_request(); }

private:
    Gtk::Box start_{Gtk::Orientation::HORIZONTAL, 4};
    Gtk::Box addressItem_{Gtk::Orientation::HORIZONTAL, 4};
    Gtk::Box end_{Gtk::Orientation::HORIZONTAL, 4};
};

} // namespace wendar
