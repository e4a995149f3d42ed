#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm.h>

namespace wendar {

// A menu button that screen readers meet once. GTK builds a menu button as a
// button around its own toggle button, which is the control a click, a key or
// a screen reader acts on; with both read as buttons of one name, the control
// would be spoken twice. The outer one is a plain group here, and the name goes
// to the inner toggle button (setAccessibleName). Main thread only.
class ToolbarMenuButton : public Glib::ExtraClassInit, public Gtk::MenuButton {
public:
    ToolbarMenuButton();

    // Names the toggle button that the user reaches.
    void setAccessibleName(const char* name);
};

} // namespace wendar
