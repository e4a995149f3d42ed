#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace wendar {

// The parts that the start page's sections are laid out with: their labels,
// their headings and their grids of tiles. Each widget is made managed, for
// the section that appends it. Main thread only.

// A label aligned to the start, with these style classes.
Gtk::Label& makeStartPageLabel(const std::string& text, std::initializer_list<const char*> classes);

// A section's title, which screen readers offer as a heading to jump to.
Gtk::Label& makeStartPageHeading(const std::string& text);

// The tiles in rows of four; spacers as wide as a tile keep the last row's
// tiles in their columns.
template <typename Tile> Gtk::Widget& makeTileGrid(const std::vector<Tile*>& tiles, int spacerWidth) {
    constexpr std::size_t tilesPerRow = 4;
    auto* grid = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    grid->set_halign(Gtk::Align::CENTER);
    Gtk::Box* row = nullptr;
    for (std::size_t i = 0; i < tiles.size(); i++) {
        if (i % tilesPerRow == 0) {
            row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
            row->set_valign(Gtk::Align::START);
            grid->append(*row);
        }
        row->append(*tiles[i]);
    }
    for (std::size_t i = tiles.size() % tilesPerRow; row && i != 0 && i < tilesPerRow; i++) {
        auto* spacer = Gtk::make_managed<Gtk::Box>();
        spacer->set_size_request(spacerWidth, 0);
        row->append(*spacer);
    }
    return *grid;
}

} // namespace wendar
