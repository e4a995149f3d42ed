/*
 * Types keys into a window through xdotool, addressing it by its X11 window id once it has drawn
 * frames.
 */
#include "tests/support/WidgetKeys.h"

#include "tests/support/WidgetSnapshot.h"

#include <gtkmm/window.h>

#include <gtest/gtest.h>

#include <gdk/x11/gdkx.h> // after GoogleTest: X11 defines None

#include <cstdlib>

namespace wendar::test {

void typeOnKeyboard(Gtk::Window& window, const std::string& keys) {
    // A failed ASSERT returns from this function, so no keys are sent.
    ASSERT_TRUE(waitForFrames(GTK_WIDGET(window.gobj()))) << "the window is not on screen";
    const unsigned long xid = gdk_x11_surface_get_xid(window.get_surface()->gobj());
    const std::string command =
        "timeout 20 xdotool windowfocus " + std::to_string(xid) + " key --clearmodifiers " + keys;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace wendar::test
