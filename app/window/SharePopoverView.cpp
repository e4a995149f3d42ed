/*
 * Builds the share popover's content as a vertical box: a header with the host icon beside two
 * ellipsized labels, then a separator, then two flat button rows. The constructor lays everything
 * out once from the presentation, and buildRow gives each row an icon, a title and an accessible
 * name. Each row's click handler captures its action and onRowChosen by value, so both outlive the
 * constructor's arguments.
 */
#include "app/window/SharePopoverView.h"

#include "app/servers/AccessibleName.h"

namespace wendar {

SharePopoverView::SharePopoverView(const SharePreviewPresentation& presentation, std::function<void()> copyLink,
                                   std::function<void()> launchInBrowser, std::function<void()> onRowChosen)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8) {
    set_margin(12);
    // A height of -1 leaves the height to the content; only the width is requested.
    set_size_request(280, -1);

    // A null icon falls back to a symbolic icon from the icon theme.
    if (presentation.icon) {
        iconView_.set(presentation.icon);
    } else {
        iconView_.set_from_icon_name("web-browser-symbolic"); // the globe
    }
    setAccessibleName(iconView_, "Host icon");
    iconView_.set_pixel_size(36);
    iconView_.add_css_class("icon-dropshadow");
    // Both labels align left and end in an ellipsis past 28 characters, so a long address or host
    // name is cut instead of widening the popover.
    for (Gtk::Label* label : {&addressLabel_, &hostLabel_}) {
        label->set_xalign(0);
        label->set_ellipsize(Pango::EllipsizeMode::END);
        label->set_max_width_chars(28);
    }
    addressLabel_.set_text(presentation.remoteAddress + ", according to");
    hostLabel_.set_text(presentation.hostDescription);
    labels_.set_valign(Gtk::Align::CENTER);
    labels_.append(addressLabel_);
    labels_.append(hostLabel_);
    header_.append(iconView_);
    header_.append(labels_);
    header_.set_margin_bottom(2);
    append(header_);
    append(separator_);

    buildRow(copyRow_, "Copy Local URL", "edit-copy-symbolic");
    buildRow(openRow_, "Open in Default Browser", "web-browser-symbolic");
    // Each handler runs its action first and onRowChosen second.
    copyRow_.signal_clicked().connect([copyLink, onRowChosen] {
        copyLink();
        onRowChosen();
    });
    openRow_.signal_clicked().connect([launchInBrowser, onRowChosen] {
        launchInBrowser();
        onRowChosen();
    });
    append(copyRow_);
    append(openRow_);
}

void SharePopoverView::buildRow(Gtk::Button& row, const char* title, const char* iconName) {
    // The box, icon and label are managed, so the row owns them once the box is set as its child.
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(iconName);
    icon->add_css_class("dim-label");
    hideFromScreenReaders(*icon); // the row's title says what it does
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->set_xalign(0);
    box->append(*icon);
    box->append(*label);
    row.set_child(*box);
    row.add_css_class("flat");
    // The button takes its title as its name, because its icon is hidden from screen readers.
    setAccessibleName(row, title);
}

} // namespace wendar
