#pragma once

#include <gtkmm.h>

namespace wendar {

// Gives a control the name that screen readers (and tests) find it by.
inline void setAccessibleLabel(Gtk::Widget& widget, const char* label) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
}

} // namespace wendar
