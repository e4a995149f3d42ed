#include "app/startpage/TileContextMenu.h"

#include <gtkmm/gestureclick.h>

namespace wendar {

void attachTileContextMenu(Gtk::Widget& tile, Gtk::PopoverMenu& popover, std::function<void()> show) {
    auto rightClick = Gtk::GestureClick::create();
    rightClick->set_button(GDK_BUTTON_SECONDARY);
    rightClick->signal_pressed().connect([show](int, double, double) { show(); });
    tile.add_controller(rightClick);
    popover.set_parent(tile);
    popover.set_has_arrow(false);
    tile.signal_destroy().connect([&popover] { popover.unparent(); });
}

} // namespace wendar
