/*
 * Test helpers that act on GTK widgets as a user would. click emits "clicked" only on a visible,
 * sensitive button. inputMethodOf looks for the input method through the widget's key controller.
 * menuItem walks a popover's widget tree depth first for a mapped model button showing the title.
 */
#include "tests/support/WidgetClick.h"

#include <gtk/gtk.h>
#include <gtkmm/widget.h>

#include <string_view>

namespace wendar::test {

bool click(GtkWidget* button) {
    // gtk_widget_is_sensitive is false also when an ancestor is insensitive.
    if (!gtk_widget_get_visible(button) || !gtk_widget_is_sensitive(button)) {
        return false;
    }
    g_signal_emit_by_name(button, "clicked");
    return true;
}

bool click(Gtk::Widget& button) {
    return click(button.gobj());
}

GtkIMContext* inputMethodOf(GtkWidget* text) {
    GListModel* controllers = gtk_widget_observe_controllers(text);
    GtkIMContext* context = nullptr;
    // The loop stops at the first key controller that has an input method.
    for (guint i = 0; i < g_list_model_get_n_items(controllers) && !context; i++) {
        auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
        if (GTK_IS_EVENT_CONTROLLER_KEY(controller)) {
            context = gtk_event_controller_key_get_im_context(GTK_EVENT_CONTROLLER_KEY(controller));
        }
        // g_list_model_get_item returns a new reference, so each item is released.
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    return context;
}

GtkWidget* menuItem(GtkWidget* menu, const std::string& title) {
    for (GtkWidget* child = gtk_widget_get_first_child(menu); child; child = gtk_widget_get_next_sibling(child)) {
        // Requiring mapped keeps items of a menu part that is not shown from matching.
        if (std::string_view(G_OBJECT_TYPE_NAME(child)) == "GtkModelButton" && gtk_widget_get_mapped(child)) {
            char* text = nullptr;
            g_object_get(child, "text", &text, nullptr);
            const bool found = text && title == text;
            g_free(text);
            if (found) {
                return child;
            }
        }
        // Each child is searched, including model buttons whose text did not match.
        if (GtkWidget* inside = menuItem(child, title)) {
            return inside;
        }
    }
    return nullptr;
}

} // namespace wendar::test
