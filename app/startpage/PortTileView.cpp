/*
 * Builds one Apps tile from a port row: texts from StartPageModel, an icon from the row's bytes
 * through the shared IconImageCache, an accessible name of title and subtitle, and a context menu
 * whose model menuProvider gives each time it opens. Clicks and menus report the tile's index, not
 * its row, so the owner looks the row up.
 */
#include "app/startpage/PortTileView.h"

#include "app/servers/AccessibleName.h"
#include "app/startpage/IconImageCache.h"
#include "app/startpage/StartPageStyle.h"
#include "app/startpage/TileContextMenu.h"

#include <gdkmm/texture.h>

namespace wendar {

PortTileView::PortTileView(std::size_t index, StartPagePortRow row) : index_(index), row_(std::move(row)) {
    StartPageStyle::install();
    add_css_class("port-tile");
    set_size_request(120, 118);
    set_child(content_);
    icon_.set_pixel_size(48);
    icon_.set_margin_top(16);
    content_.append(icon_);
    hideFromScreenReaders(icon_); // the tile's name says what it shows
    for (Gtk::Label* label : {&title_, &subtitle_}) {
        label->set_justify(Gtk::Justification::CENTER);
        label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        label->set_max_width_chars(12);
        label->set_margin_start(8);
        label->set_margin_end(8);
        content_.append(*label);
    }
    title_.set_margin_top(12);
    title_.set_lines(2);
    title_.set_wrap(true);
    title_.add_css_class("port-tile-title");
    subtitle_.set_margin_top(4);
    subtitle_.set_margin_bottom(12);
    subtitle_.add_css_class("dim-label");
    subtitle_.add_css_class("caption");

    auto [title, subtitle] = StartPageModel::portTileTexts(row_);
    title_.set_text(title);
    subtitle_.set_text(subtitle);
    subtitle_.set_visible(!subtitle.empty());
    std::optional<Bytes> imageData;
    // A hosted app's icon comes from the app; an active port's icon comes from its history entry,
    // when it has one.
    if (const auto* hosted = std::get_if<StartPageHostedAppRow>(&row_)) {
        imageData = hosted->app.iconData;
    } else if (const auto& history = std::get<StartPageActivePortRow>(row_).history) {
        imageData = history->faviconData;
    }
    // An icon decoded for an earlier page shows at once; a new one is decoded off
    // the main thread and shows when it is ready.
    showIcon({});
    // Empty bytes never reach the cache and keep the placeholder. A refused icon is cached as null
    // and also leaves the placeholder.
    if (imageData && !imageData->empty()) {
        IconImageCache& cache = IconImageCache::shared();
        if (auto kept = cache.cached(*imageData)) {
            showIcon(*kept);
        } else {
            // The completion goes through lifetime_.guard because a rebuild can destroy this tile
            // before the decode ends.
            cache.image(*imageData,
                        lifetime_.guard([this](Glib::RefPtr<Gdk::Texture> image) { showIcon(image); }));
        }
    }
    // Title and subtitle are joined, so "Docs" and "Port 8080" give "Docs, Port 8080"; with no
    // subtitle the name is the title alone.
    gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   (subtitle.empty() ? title : title + ", " + subtitle).c_str(), -1);

    signal_clicked().connect([this] {
        if (clickHandler) {
            clickHandler(index_);
        }
    });
    attachTileContextMenu(*this, popover_, [this] { return showMenu(); });
    namePopover(popover_, title);
}

PortTileView::~PortTileView() = default;

void PortTileView::showIcon(const Glib::RefPtr<Gdk::Texture>& image) {
    if (image) {
        // The accent class belongs to the placeholder only: it is removed before a decoded image
        // shows.
        icon_.remove_css_class("accent");
        icon_.set(image);
    } else {
        icon_.set_from_icon_name("web-browser-symbolic");
        icon_.add_css_class("accent");
    }
}

// An unset provider and a null menu both leave the popover closed.
bool PortTileView::showMenu() {
    auto menu = menuProvider ? menuProvider(index_) : Glib::RefPtr<Gio::MenuModel>();
    if (!menu) {
        return false;
    }
    popover_.set_menu_model(menu);
    popover_.popup();
    return true;
}

void PortTileView::flashHighlight() {
    // Two classes with the same animation: switching between them restarts it.
    remove_css_class(flashPhase_ ? "flash-a" : "flash-b");
    flashPhase_ = !flashPhase_;
    add_css_class(flashPhase_ ? "flash-b" : "flash-a");
}

bool PortTileView::isFlashing() const {
    return has_css_class("flash-a") || has_css_class("flash-b");
}

} // namespace wendar
