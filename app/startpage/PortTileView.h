#pragma once

#include "app/startpage/StartPageModel.h"
#include "platform/dispatch/LifetimeToken.h"

#include <gdkmm/texture.h>
#include <giomm/menumodel.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/popovermenu.h>

#include <functional>

namespace wendar {

// One tile of the Apps grid: icon, title, subtitle. A click calls the click
// handler; a right click shows the menu the menu provider gives. The start page
// makes the tiles afresh on every rebuild; their icons' decoded images are kept
// in IconImageCache. Main queue only.
class PortTileView : public Gtk::Button {
public:
    PortTileView(std::size_t index, StartPagePortRow row);
    ~PortTileView() override;

    std::size_t index() const { return index_; }
    const StartPagePortRow& row() const { return row_; }
    std::function<void(std::size_t)> clickHandler;
    std::function<Glib::RefPtr<Gio::MenuModel>(std::size_t)> menuProvider;

    // Pops the tile's menu up; false when the provider gives none.
    bool showMenu();
    Gtk::PopoverMenu& menuPopover() { return popover_; }
    // A short accent-coloured flash so the user sees where the tile is.
    void flashHighlight();
    bool isFlashing() const;
    const Gtk::Label& titleLabel() const { return title_; }
    const Gtk::Label& subtitleLabel() const { return subtitle_; }
    const Gtk::Image& iconImage() const { return icon_; }

private:
    // The decoded icon, or the placeholder for none.
    void showIcon(const Glib::RefPtr<Gdk::Texture>& image);

    std::size_t index_;
    StartPagePortRow row_;
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Image icon_;
    Gtk::Label title_;
    Gtk::Label subtitle_;
    Gtk::PopoverMenu popover_;
    bool flashPhase_ = false;
    dispatch::LifetimeToken lifetime_;
};

} // namespace wendar
