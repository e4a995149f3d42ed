#pragma once

#include "platform/dispatch/DispatchQueue.h"

#include <gtkmm.h>

#include <memory>

namespace wendar {

// For a window whose widgets are C++ members: they die before the window
// does, so the window must first forget them. GtkWindow keeps plain pointers
// to its default and focus widgets and would touch them again while it is
// destroyed; then the content leaves the window.
inline void detachMemberWidgets(Gtk::Window& window) {
    gtk_window_set_default_widget(window.gobj(), nullptr);
    gtk_window_set_focus(window.gobj(), nullptr);
    window.unset_child();
}

// Ends a sheet that is often inside one of its own signal handlers: it leaves
// the screen now, and is freed once that handler has returned. Its surface
// goes now too, while the window surely lives: a hidden surface left to the
// window's later destruction still got size requests for the freed window.
template <typename Sheet>
void endSheetWindow(std::unique_ptr<Sheet>& sheet) {
    if (!sheet) {
        return;
    }
    std::shared_ptr<Sheet> ending(sheet.release());
    ending->hide();
    gtk_widget_unrealize(GTK_WIDGET(ending->gobj()));
    DispatchQueue::main().async([ending] {});
}

} // namespace wendar
