#include "tests/support/WidgetClick.h"

#include <gtkmm/widget.h>

namespace wendar::test {

bool click(GtkWidget* button) {
    if (!gtk_widget_get_visible(button) || !gtk_widget_is_sensitive(button)) {
        return false;
    }
    g_signal_emit_by_name(button, "clicked");
    return true;
}

bool click(Gtk::Widget& button) {
    return click(button.gobj());
}

} // namespace wendar::test
