/*
 * Holds one process-wide DesktopActions in a function-local slot that shared() reads and
 * setShared() replaces, and supplies the default beep and URL-opening behaviour.
 */
#include "app/window/DesktopActions.h"

#include "app/servers/DesktopHandOff.h"

namespace wendar {

namespace {
std::shared_ptr<DesktopActions>& sharedSlot() {
    static std::shared_ptr<DesktopActions> actions = std::make_shared<DesktopActions>();
    return actions;
}
} // namespace

void DesktopActions::beep(Gtk::Widget* origin) {
    GdkDisplay* display = origin ? gtk_widget_get_display(origin->gobj()) : gdk_display_get_default();
    if (display) {
        gdk_display_beep(display);
    }
}

void DesktopActions::openURL(const std::string& url, Gtk::Window* parent) {
    openInDefaultBrowser(url, parent);
}

DesktopActions& DesktopActions::shared() { return *sharedSlot(); }

void DesktopActions::setShared(std::shared_ptr<DesktopActions> actions) {
    // A null argument installs a fresh default instance, so shared() always finds an object to
    // return.
    sharedSlot() = actions ? std::move(actions) : std::make_shared<DesktopActions>();
}

} // namespace wendar
