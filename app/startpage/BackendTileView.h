#pragma once

#include "app/session/BrowserSession.h"

#include <giomm/menumodel.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/popovermenu.h>

#include <functional>
#include <optional>

namespace wendar {

// One tile of a backend section: a backend with its status word, or the "New
// backend" tile (no status). A disabled tile is dimmed, shows only icon and name
// and takes no clicks and no menu. Main queue only.
class BackendTileView : public Gtk::Button {
public:
    using Kind = std::optional<BrowserSession::AppBackendStatus>; // none: the "New backend" tile

    explicit BackendTileView(Kind kind);
    ~BackendTileView() override;

    const Kind& kind() const { return kind_; }
    void setDisabled(bool disabled);
    bool isDisabled() const { return disabled_; }
    std::function<void(const Kind&)> clickHandler;
    std::function<Glib::RefPtr<Gio::MenuModel>(const Kind&)> menuProvider;

    bool showMenu();
    Gtk::PopoverMenu& menuPopover() { return popover_; }
    const Gtk::Label& titleLabel() const { return title_; }
    const Gtk::Label& subtitleLabel() const { return subtitle_; }

private:
    void updateAccessibleName();

    Kind kind_;
    bool disabled_ = false;
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Image icon_;
    Gtk::Label title_;
    Gtk::Label subtitle_;
    Gtk::PopoverMenu popover_;
};

} // namespace wendar
