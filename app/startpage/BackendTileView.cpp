/*
 * Builds a start-page tile as a button with an icon, a name and a status line. It is styled from a
 * backend's status, or set up as the "New backend" tile when there is none. Clicks go to
 * clickHandler and the context menu comes from menuProvider, each given the tile's kind, and
 * neither acts while the tile is disabled. The accessible name is rebuilt from the labels whenever
 * what they show changes.
 */
#include "app/startpage/BackendTileView.h"

#include "app/startpage/StartPageModel.h"
#include "app/startpage/StartPageStyle.h"

#include "app/servers/AccessibleName.h"
#include "app/startpage/TileContextMenu.h"

#include <ctime>

namespace wendar {

namespace {

// Milliseconds become whole seconds by integer division (1,700,500 ms gives 1,700 s), then local
// time, shown as the locale's date and a 24-hour time.
std::string formattedDate(std::int64_t millis) {
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, "%x %H:%M", &local);
    return text;
}

} // namespace

BackendTileView::BackendTileView(Kind kind) : kind_(std::move(kind)) {
    StartPageStyle::install();
    add_css_class("backend-tile");
    set_size_request(150, 126);
    set_child(content_);
    icon_.set_pixel_size(36);
    icon_.set_margin_top(18);
    content_.append(icon_);
    hideFromScreenReaders(icon_); // the tile's name says what it shows
    for (Gtk::Label* label : {&title_, &subtitle_}) {
        label->set_justify(Gtk::Justification::CENTER);
        label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        label->set_max_width_chars(16);
        label->set_margin_start(8);
        label->set_margin_end(8);
        content_.append(*label);
    }
    title_.set_margin_top(8);
    title_.add_css_class("heading");
    // Room for "Disabled • Update available" on two lines rather than cut short.
    subtitle_.set_wrap(true);
    subtitle_.set_lines(2);
    subtitle_.set_ellipsize(Pango::EllipsizeMode::END);
    subtitle_.set_margin_top(4);
    subtitle_.set_margin_bottom(10);
    subtitle_.add_css_class("caption");
    subtitle_.add_css_class("backend-tile-subtitle");

    if (!kind_) {
        icon_.set_from_icon_name("list-add-symbolic");
        icon_.add_css_class("dim-label");
        title_.set_text("New backend");
        subtitle_.set_text("Create a new app");
        subtitle_.add_css_class("dim-label");
    } else {
        icon_.set_from_icon_name("network-server-symbolic");
        title_.set_text(kind_->displayName);
        subtitle_.set_text(StartPageModel::tileSubtitle(*kind_));
        // An available update outranks the running state. The tooltip reads both repository
        // timestamps without a check, so this branch needs both set.
        if (StartPageModel::updateAvailable(*kind_)) {
            add_css_class("update-available");
            set_tooltip_text("Local: " + formattedDate(*kind_->localRepositoryTimestampMillis) +
                             "\nInstalled: " + formattedDate(*kind_->remoteRepositoryTimestampMillis));
        } else if (kind_->state.stateCase() == BrowserSession::AppBackendStatus::State::Case::running) {
            subtitle_.add_css_class("dim-label");
        } else {
            add_css_class("idle");
        }
    }
    updateAccessibleName();

    signal_clicked().connect([this] {
        // Checked here as well as through the insensitive state that setDisabled sets.
        if (!disabled_ && clickHandler) {
            clickHandler(kind_);
        }
    });
    attachTileContextMenu(*this, popover_, [this] { return showMenu(); });
    namePopover(popover_, title_.get_text());
}

BackendTileView::~BackendTileView() = default;

void BackendTileView::setDisabled(bool disabled) {
    disabled_ = disabled;
    set_opacity(disabled ? 0.4 : 1.0);
    set_sensitive(!disabled);
    subtitle_.set_visible(!disabled);
    // The subtitle's visibility is set first, so the rebuilt name drops the status as well.
    updateAccessibleName();
}

void BackendTileView::updateAccessibleName() {
    // Read as it shows: a dimmed tile shows its name alone, its status hidden.
    const std::string title = title_.get_text();
    const std::string name = subtitle_.get_visible() ? title + ", " + subtitle_.get_text().raw() : title;
    setAccessibleName(*this, name);
}

bool BackendTileView::showMenu() {
    // There is no menu when the tile is disabled, when there is no provider, or when the provider
    // returns none; false then reports that nothing was shown.
    auto menu = (!disabled_ && menuProvider) ? menuProvider(kind_) : Glib::RefPtr<Gio::MenuModel>();
    if (!menu) {
        return false;
    }
    popover_.set_menu_model(menu);
    popover_.popup();
    return true;
}

} // namespace wendar
