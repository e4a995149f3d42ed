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
    // A tile out of its window keeps no menu; it is made anew each time it opens.
    // The toolkit keeps the accessible object of the menu's page published after
    // the tile has left the window, and a screen reader reading the application's
    // objects then (as it does when it fills its cache) has the toolkit publish
    // the menu's own widgets while they are out of any window, which it refuses
    // when the tile comes back (on Back from the logs page, say): a critical
    // for each of them.
    popover.property_root().signal_changed().connect([&popover] {
        if (!popover.get_root()) {
            popover.set_menu_model({});
        }
    });
    tile.signal_destroy().connect([&popover] { popover.unparent(); });
}

} // namespace wendar
