#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;
namespace Gtk {
class Widget;
}

namespace wendar::test {

// Renders a shown window or popover (any native surface) in-process, as it is
// once its layout is done and its next frame drawn, and writes
// <build>/snapshots/<name>.png for a person to look at. Returns the path, or
// nothing when no picture was saved. A window that is not shown (or closed by
// itself) leaves a note on standard error; one that is shown but draws no
// frame fails the test with "snapshot <name>: nothing drawn (WxH)".
std::string saveSnapshot(GtkWidget* native, const std::string& name);
std::string saveSnapshot(Gtk::Widget& native, const std::string& name);

// Runs the main loop until the widget's window has gone through this many
// frames from now (the first one lays out what changed before it): for a test
// that needs the layout done, such as a click at a point. False when the
// window draws nothing (not shown).
bool waitForFrames(GtkWidget* widget, int frames = 2);

} // namespace wendar::test
