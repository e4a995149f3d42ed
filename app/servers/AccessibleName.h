#pragma once

#include <gtkmm.h>

namespace wendar {

// Names a control for screen readers (and tests that find controls by name)
// where no visible label does it.
inline void setAccessibleName(Gtk::Widget& widget, const char* name) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

// A window that screen readers announce as a dialog (a sheet over another
// window). The role is given while the window is made: with a screen reader
// running, the toolkit fixes the role of a window's accessible object before a
// subclass could set its own.
inline GtkWindow* newDialogWindow() {
    return GTK_WINDOW(g_object_new(GTK_TYPE_WINDOW, "accessible-role", GTK_ACCESSIBLE_ROLE_DIALOG, nullptr));
}

} // namespace wendar
