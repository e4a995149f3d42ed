#pragma once

#include <gtk/gtk.h>

#include <string>

namespace wendar::test {

// Renders a shown window (or any realized widget) in-process and saves it as
// <build>/tests/snapshots/<name>.png for a person to look at. Returns the path.
std::string saveSnapshot(GtkWidget* widget, const std::string& name);

} // namespace wendar::test
