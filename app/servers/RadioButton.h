#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm.h>

namespace wendar {

// One choice of a group of check buttons (set_group) that screen readers
// announce as a radio button, which is what the group shows on screen.
class RadioButton : public Glib::ExtraClassInit, public Gtk::CheckButton {
public:
    explicit RadioButton(const Glib::ustring& label);
};

} // namespace wendar
