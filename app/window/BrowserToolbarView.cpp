/*
 * Builds and lays out the tab toolbar's controls, giving each an icon, tooltip and accessible
 * name. Back and Forward sit at the start, the address bar with its reload button in the centred
 * address item, and Share, New Tab and Tab Overview at the end. Back, Forward and Share start
 * disabled and reload starts hidden, so nothing is active until the owner enables it.
 */
#include "app/window/BrowserToolbarView.h"

#include "app/servers/AccessibleName.h"

#include <algorithm>

namespace wendar {

namespace {

// Shared styling for the plain buttons; the accessible name is the short label, separate from the
// longer tooltip.
void makeToolButton(Gtk::Button& button, const char* label, const char* tooltip, const char* iconName) {
    button.set_icon_name(iconName);
    button.set_tooltip_text(tooltip);
    setAccessibleName(button, label);
    button.set_valign(Gtk::Align::CENTER);
}

} // namespace

BrowserToolbarView::BrowserToolbarView() {
    add_css_class("toolbar");
    makeToolButton(backButton, "Back", "Go back", "go-previous-symbolic");
    makeToolButton(forwardButton, "Forward", "Go forward", "go-next-symbolic");
    makeToolButton(shareButton, "Share", "Share this page", "emblem-shared-symbolic");
    makeToolButton(newTabButton, "New Tab", "Open a new tab", "tab-new-symbolic");
    tabOverviewButton.set_icon_name("view-grid-symbolic");
    tabOverviewButton.set_tooltip_text("Show tab overview");
    tabOverviewButton.setAccessibleName("Tab Overview");
    tabOverviewButton.set_valign(Gtk::Align::CENTER);
    // Stay disabled until the owner has a page to act on.
    backButton.set_sensitive(false);
    forwardButton.set_sensitive(false);
    shareButton.set_sensitive(false);

    reloadButton.set_icon_name("view-refresh-symbolic");
    reloadButton.set_tooltip_text("Reload the current page");
    setAccessibleName(reloadButton, "Reload");
    reloadButton.add_css_class("flat");
    reloadButton.add_css_class("circular");
    // Clicking reload leaves keyboard focus where it was, such as in the address bar.
    reloadButton.set_focus_on_click(false);
    reloadButton.set_valign(Gtk::Align::CENTER);
    reloadButton.set_visible(false);

    start_.append(backButton);
    start_.append(forwardButton);
    addressItem_.append(addressBar);
    addressItem_.append(reloadButton);
    // Starts at the 400-pixel maximum until the window reports its width.
    addressItem_.set_size_request(400, -1);
    end_.append(shareButton);
    end_.append(newTabButton);
    end_.append(tabOverviewButton);
    set_start_widget(start_);
    set_center_widget(addressItem_);
    set_end_widget(end_);
    set_margin(6);
}

void BrowserToolbarView::setReloadButtonVisible(bool visible) { reloadButton.set_visible(visible); }

void BrowserToolbarView::setAddressItemWidth(int windowWidth) {
    // The width is the window width less 550, clamped to 300–400. For example, 800 gives 250 and
    // is clamped to 300, 900 gives 350, and 1200 gives 650 and is capped at 400.
    addressItem_.set_size_request(std::clamp(windowWidth - 550, 300, 400), -1);
}

} // namespace wendar
