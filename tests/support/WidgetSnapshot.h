#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;
namespace Gtk {
class Widget;
}

namespace wendar::test {

// Renders a shown window or popover (any native surface) in-process, as it is
// once its layout is done, and writes <build>/snapshots/<name>.png for a person
// to look at. Returns the path. Not a check: what cannot be pictured leaves a
// note on standard error.
std::string saveSnapshot(GtkWidget* native, const std::string& name);
std::string saveSnapshot(Gtk::Widget& native, const std::string& name);

// Runs the main loop until the widget's window has gone through this many
// frames from now (the first one lays out what changed before it): for a test
// that needs the layout done, such as a click at a point. False when the
// window draws nothing (not shown).
bool waitForFrames(GtkWidget* widget, int frames = 2);

} // namespace wendar::test
