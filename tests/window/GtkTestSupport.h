#pragma once

#include "app/window/DesktopActions.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WidgetClick.h"
#include "tests/support/WidgetKeys.h"
#include "tests/support/WidgetSnapshot.h"

typedef struct _WebKitWebView WebKitWebView;

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace wendar::test {

// Starts GTK and libadwaita once per test program, on an Xvfb screen of the
// program's own.
void initGtk();

// The web view's own rendering (a window snapshot leaves WebKit's area empty).
std::string saveWebViewSnapshot(WebKitWebView* webView, const std::string& name);

// The open AdwMessageDialog whose heading is the text, or null.
GtkWidget* findMessageDialog(const std::string& heading);

// Chooses a response of a message dialog as its button would, and closes it.
void respond(GtkWidget* dialog, const char* response);

// Sends the key press (and release) to the widget's window as the user's keyboard would.
void pressKey(Gtk::Widget& focusWithin, guint keyval, Gdk::ModifierType modifiers = Gdk::ModifierType(0));

// Moves the X server's pointer to the middle of the widget, as the user's mouse
// moves it: the toolkit learns of it from the server's crossing and motion
// events. The widget is on screen.
void movePointerInto(Gtk::Widget& widget);

} // namespace wendar::test
