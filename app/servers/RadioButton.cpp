#include "app/servers/RadioButton.h"

namespace wendar {

namespace {

// The role belongs to the widget's class: it is fixed before any button is made.
void radioClassInit(void* widgetClass, void*) {
    gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(widgetClass), GTK_ACCESSIBLE_ROLE_RADIO);
}

} // namespace

RadioButton::RadioButton(const Glib::ustring& label)
    : Glib::ObjectBase("WendarRadioButton"), Glib::ExtraClassInit(radioClassInit), Gtk::CheckButton(label) {}

} // namespace wendar
