/*
 * Makes the managed labels of the start page's sections; a heading is a plain label with a style
 * class and the accessible heading role.
 */
#include "app/startpage/StartPageLayout.h"

namespace wendar {

Gtk::Label& makeStartPageLabel(const std::string& text, std::initializer_list<const char*> classes) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    for (const char* name : classes) {
        label->add_css_class(name);
    }
    return *label;
}

Gtk::Label& makeStartPageHeading(const std::string& text) {
    Gtk::Label& label = makeStartPageLabel(text, {"section-title"});
    g_object_set(label.gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr);
    return label;
}

} // namespace wendar
