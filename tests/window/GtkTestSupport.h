#pragma once

#include "app/window/DesktopActions.h"

typedef struct _WebKitWebView WebKitWebView;

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace wendar::test {

// Records beeps and opened addresses instead of sounding or starting a browser.
class RecordingDesktop : public DesktopActions {
public:
    void beep(Gtk::Widget*) override { beeps++; }
    void openURL(const std::string& url, Gtk::Window*) override { opened.push_back(url); }
    int beeps = 0;
    std::vector<std::string> opened;
};

// Starts GTK and libadwaita once per test program, on an Xvfb screen of the
// test's own when no display is set.
void initGtk();

// Renders a window or popover (any native surface) in-process and writes <build>/snapshots/<name>.png; returns the path.
std::string saveSnapshot(Gtk::Widget& window, const std::string& name);
// The web view's own rendering (a window snapshot leaves WebKit's area empty).
std::string saveWebViewSnapshot(WebKitWebView* webView, const std::string& name);

// Runs the main loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The open AdwMessageDialog whose heading is the text, or null.
GtkWidget* findMessageDialog(const std::string& heading);

// Chooses a response of a message dialog as its button would, and closes it.
void respond(GtkWidget* dialog, const char* response);

// Clicks a button as the pointer would.
void click(Gtk::Widget& button);

// Sends the key press (and release) to the widget's window as the user's keyboard would.
void pressKey(Gtk::Widget& focusWithin, guint keyval, Gdk::ModifierType modifiers = Gdk::ModifierType(0));

} // namespace wendar::test
