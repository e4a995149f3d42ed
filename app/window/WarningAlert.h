#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace wendar {

// A warning alert as an AdwMessageDialog, modal and transient for its parent
// window (a sheet on that window, or application-modal on the key window).
// The first button is the default; onResponse gets the index of the button chosen
// (0 as well when the dialog is closed otherwise). Main thread only.
struct WarningAlert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons{"OK"};
    Gtk::Widget* accessoryView = nullptr; // managed by the dialog once shown

    // Returns the dialog (owned by GTK until it closes).
    GtkWidget* present(Gtk::Window* parent, std::function<void(size_t)> onResponse = nullptr) const;
};

} // namespace wendar
