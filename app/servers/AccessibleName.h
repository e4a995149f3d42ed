#pragma once

#include <gtkmm.h>

namespace wendar {

// Names a control for screen readers (and tests that find controls by name)
// where no visible label does it.
inline void setAccessibleName(Gtk::Widget& widget, const char* name) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

} // namespace wendar
