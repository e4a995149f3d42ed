#pragma once

#include <gtkmm/popovermenu.h>
#include <gtkmm/widget.h>

#include <functional>

namespace wendar {

// Gives a tile its context menu: a right click calls show, which fills and pops
// up the popover; the popover leaves the tile before the tile is finalized.
void attachTileContextMenu(Gtk::Widget& tile, Gtk::PopoverMenu& popover, std::function<void()> show);

} // namespace wendar
