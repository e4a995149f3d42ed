#pragma once

#include <gtkmm.h>

#include <string>

namespace wendar {

// Names a control for screen readers (and tests that find controls by name)
// where no visible label does it.
inline void setAccessibleName(GtkWidget* widget, const char* name) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}
inline void setAccessibleName(Gtk::Widget& widget, const char* name) { setAccessibleName(widget.gobj(), name); }
inline void setAccessibleName(Gtk::Widget& widget, const std::string& name) {
    setAccessibleName(widget.gobj(), name.c_str());
}

// Scroll bars are controls a screen reader reaches: they say what they scroll.
inline void nameScrollBars(Gtk::ScrolledWindow& scroller, const std::string& what) {
    setAccessibleName(*scroller.get_vscrollbar(), "Scroll " + what);
    setAccessibleName(*scroller.get_hscrollbar(), "Scroll " + what + " Sideways");
}

// A window that screen readers announce as a dialog (a sheet over another
// window). The role is given while the window is made: with a screen reader
// running, the toolkit fixes the role of a window's accessible object before a
// subclass could set its own.
inline GtkWindow* newDialogWindow() {
    return GTK_WINDOW(g_object_new(GTK_TYPE_WINDOW, "accessible-role", GTK_ACCESSIBLE_ROLE_DIALOG, nullptr));
}

} // namespace wendar
