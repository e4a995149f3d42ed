#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace wendar::test {

// Renders a shown window (or any realized widget) in-process and saves it as
// <build>/tests/snapshots/<name>.png for a person to look at. Returns the path.
std::string saveSnapshot(GtkWidget* widget, const std::string& name);
// For a passing state (a progress overlay): saved only if stillShown() holds once
// drawing has settled; an empty path when the state was over before that.
std::string saveSnapshot(GtkWidget* widget, const std::string& name, const std::function<bool()>& stillShown);

} // namespace wendar::test
