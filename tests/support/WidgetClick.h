#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkIMContext GtkIMContext;
namespace Gtk {
class Widget;
}

namespace wendar::test {

// Clicks a button as the pointer would: a hidden button, or an insensitive one
// (or one inside an insensitive container), takes no click. True when it was clicked.
bool click(GtkWidget* button);
bool click(Gtk::Widget& button);

// The input method of an editable text widget: its key controller hands typed
// characters to it, and it commits them to the widget, as a keyboard's do.
// Null when the widget takes no text.
GtkIMContext* inputMethodOf(GtkWidget* text);

// The item of an open menu (a popover made from a menu model) that shows this
// title, as the user finds it on screen; null when the menu shows none.
GtkWidget* menuItem(GtkWidget* menu, const std::string& title);

} // namespace wendar::test
