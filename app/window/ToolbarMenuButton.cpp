#include "app/window/ToolbarMenuButton.h"

#include "app/servers/AccessibleName.h"

namespace wendar {

namespace {

// The role belongs to the widget's class: it is fixed before any button is made.
void groupClassInit(void* widgetClass, void*) {
    gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(widgetClass), GTK_ACCESSIBLE_ROLE_GROUP);
}

} // namespace

ToolbarMenuButton::ToolbarMenuButton()
    : Glib::ObjectBase("WendarToolbarMenuButton"), Glib::ExtraClassInit(groupClassInit) {}

void ToolbarMenuButton::setAccessibleName(const char* name) {
    for (Gtk::Widget* child = get_first_child(); child; child = child->get_next_sibling()) {
        if (GTK_IS_TOGGLE_BUTTON(child->gobj())) {
            wendar::setAccessibleName(*child, name);
        }
    }
}

} // namespace wendar
