#pragma once

#include <gtkmm/popovermenu.h>
#include <gtkmm/widget.h>

#include <functional>

namespace wendar {

// Gives a tile its context menu: a right click, or Shift+F10 or the Menu key
// while the tile has the focus, calls show, which fills and pops up the popover
// and says whether there was a menu to show. Screen readers hear that the tile
// has a menu. The popover leaves the tile before the tile is finalized.
void attachTileContextMenu(Gtk::Widget& tile, Gtk::PopoverMenu& popover, std::function<bool()> show);

} // namespace wendar
