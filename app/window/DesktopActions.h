#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>

namespace wendar {

// The two things a browser window does to the desktop outside itself: the system
// beep for unusable input and opening an address in the user's default browser.
// Tests replace them (setShared) to record instead of sounding or starting a
// browser. Main thread only.
class DesktopActions {
public:
    virtual ~DesktopActions() = default;

    // gdk_display_beep on the widget's display.
    virtual void beep(Gtk::Widget* origin);
    // The default handler for the URL; when none takes it, an alert says so.
    virtual void openURL(const std::string& url, Gtk::Window* parent);

    static DesktopActions& shared();
    // Replaces the shared instance; null restores the real one.
    static void setShared(std::shared_ptr<DesktopActions> actions);
};

} // namespace wendar
