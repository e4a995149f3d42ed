#pragma once

#include <gtk/gtk.h>

#include <string>

namespace wendar::test {

// Renders a shown window (or any realized widget) in-process and saves it as
// <build>/tests/snapshots/<name>.png for a person to look at. Returns the path.
std::string saveSnapshot(GtkWidget* widget, const std::string& name);

// The same for a screen that may go by itself while it is drawn (the progress
// of a login that can finish first): nothing is saved, and nothing fails, when
// the widget is gone from the screen by then. True when the snapshot was saved.
bool saveSnapshotWhileShown(GtkWidget* widget, const std::string& name);

} // namespace wendar::test
