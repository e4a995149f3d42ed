#pragma once

typedef struct _GtkWidget GtkWidget;
namespace Gtk {
class Widget;
}

namespace wendar::test {

// Clicks a button as the pointer would: a hidden button, or an insensitive one
// (or one inside an insensitive container), takes no click. True when it was clicked.
bool click(GtkWidget* button);
bool click(Gtk::Widget& button);

} // namespace wendar::test
