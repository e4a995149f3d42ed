#pragma once

#include "app/servers/MenuBarFocus.h"
#include "platform/ui/AttachedWeakRef.h"
#include "platform/ui/ConnectForObjectLifetime.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/ui/WhenIdle.h"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <string>

namespace wendar {

// How a dialog, sheet or alert comes on screen so that the keyboard and a
// screen reader land in it. A screen reader speaks what the focus events of the
// accessibility bus name, the last one above all; GTK sends one whenever a
// window's focus control changes, that window active or not, and none for a
// control that took the focus before its window was shown. So:
// - the window that opens the dialog settles first: the menu or popover that
//   holds its keyboard (the one the dialog was chosen from) closes, which
//   hands the focus back to the control that opened it, and a menu bar gives
//   it back to where the user was (MenuBarFocus.h);
// - the dialog's first control takes the focus once the dialog is shown;
// - once the window manager has mapped it, the dialog asks to be activated
//   again (a request made before, while it was not yet managed, goes unheard).
// Header only, for every folder with windows. Main thread only.

namespace dialogpresentation {

constexpr const char* initialFocusKey = "wendar-initial-focus";
constexpr const char* menuClosingKey = "wendar-menu-closing";

// A popover that leaves the screen marks its window until the main loop next
// turns idle: its keyboard grab ends, and the window system gives the keyboard
// back to the window with events that are still to come. Once for the process.
inline gboolean markMenuClosing(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
    GtkRoot* root = GTK_IS_POPOVER(widget) ? gtk_widget_get_root(widget) : nullptr;
    if (root && !g_object_get_data(G_OBJECT(root), menuClosingKey)) {
        g_object_set_data(G_OBJECT(root), menuClosingKey, GINT_TO_POINTER(1));
        ui::whenIdle(G_OBJECT(root), [](GObject* window) { g_object_set_data(window, menuClosingKey, nullptr); });
    }
    return TRUE; // stays for the next one
}

inline void followClosingMenus() {
    static const bool installed = [] {
        g_type_class_ref(GTK_TYPE_WIDGET); // its signals exist once its class does, kept for the process
        g_signal_add_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), 0, markMenuClosing, nullptr, nullptr);
        return true;
    }();
    (void)installed;
}

inline GWeakRef* initialFocus(GtkWindow* dialog) { return ui::attachedWeakRef(dialog, initialFocusKey); }

// The button of a message dialog's default response, in the layout laid out
// first (side by side); none without a default response.
inline GtkWidget* defaultResponseButton(GtkWidget* widget, const std::string& label) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_BUTTON(child) && gtk_button_get_label(GTK_BUTTON(child)) &&
            label == gtk_button_get_label(GTK_BUTTON(child))) {
            return child;
        }
        if (GtkWidget* found = defaultResponseButton(child, label)) {
            return found;
        }
    }
    return nullptr;
}

inline GtkWidget* defaultResponseButton(AdwMessageDialog* dialog) {
    const char* response = adw_message_dialog_get_default_response(dialog);
    if (!response || !adw_message_dialog_has_response(dialog, response)) {
        return nullptr;
    }
    return defaultResponseButton(GTK_WIDGET(dialog), adw_message_dialog_get_response_label(dialog, response));
}

// Closes the menu or popover that holds the window's keyboard and gives the
// keyboard to the control that opened it, then leaves the menu bar: the
// window's focus moves now, not on its next frame (when GTK would move it out
// of a closed popover), after the dialog has spoken. True when a popover held
// the keyboard or has just closed.
inline bool settleFocus(GtkWindow* window) {
    GtkWidget* focus = window ? gtk_root_get_focus(GTK_ROOT(window)) : nullptr;
    GtkWidget* opener = nullptr;
    GtkWidget* popover = focus ? gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER) : nullptr;
    while (popover) { // a submenu's popover lies inside its menu's
        opener = gtk_widget_get_parent(popover);
        if (gtk_widget_get_visible(popover)) {
            gtk_popover_popdown(GTK_POPOVER(popover));
        }
        popover = opener ? gtk_widget_get_ancestor(opener, GTK_TYPE_POPOVER) : nullptr;
    }
    if (opener && !gtk_widget_grab_focus(opener)) {
        gtk_window_set_focus(window, nullptr);
    }
    leaveMenuBar(window);
    return opener != nullptr || (window && g_object_get_data(G_OBJECT(window), menuClosingKey));
}

// The control that takes the focus once the dialog is shown: the one given,
// else a message dialog's default button (in whichever layout it shows),
// else whichever GTK chose. The focus is placed for the keyboard, and shown:
// the dialog has had no key of its own yet, so GTK would draw no focus ring
// (the user may have pressed the key that opened it seconds before, in
// another window).
inline void focusInitialControl(GtkWindow* dialog) {
    GWeakRef* given = initialFocus(dialog);
    const auto held = ui::ObjectPtr<GtkWidget>::adopt(given ? static_cast<GtkWidget*>(g_weak_ref_get(given)) : nullptr);
    GtkWidget* candidates[] = {held.get(), ADW_IS_MESSAGE_DIALOG(dialog) ? gtk_window_get_default_widget(dialog) : nullptr,
                               gtk_root_get_focus(GTK_ROOT(dialog))};
    for (GtkWidget* control : candidates) {
        if (control && gtk_widget_get_root(control) == GTK_ROOT(dialog) && gtk_widget_get_mapped(control)) {
            // Taken anew, so that the control that has it is announced.
            gtk_window_set_focus(dialog, nullptr);
            gtk_widget_grab_focus(control);
            gtk_window_set_focus_visible(dialog, TRUE);
            break;
        }
    }
}

constexpr const char* awaitsActivationKey = "wendar-awaits-activation";

// Once per dialog: its first control takes the focus as it is shown and again
// once the dialog is the active window (the window behind, left active a
// moment by a closing menu, may have spoken in between), and it asks to be
// activated once its window is on screen.
inline void announceWhenShown(GtkWindow* dialog) {
    if (initialFocus(dialog)) {
        return;
    }
    ui::attachWeakRef(dialog, initialFocusKey);
    ui::connectForObjectLifetime<void(GtkWidget*)>(dialog, "map", [](GtkWidget* widget) {
        focusInitialControl(GTK_WINDOW(widget));
    });
    ui::connectForObjectLifetime<void(GObject*, GParamSpec*)>(dialog, "notify::is-active", [](GObject* object, GParamSpec*) {
        if (gtk_window_is_active(GTK_WINDOW(object)) && g_object_get_data(object, awaitsActivationKey)) {
            g_object_set_data(object, awaitsActivationKey, nullptr);
            focusInitialControl(GTK_WINDOW(object));
        }
    });
    ui::connectForObjectLifetime<void(GtkWidget*)>(dialog, "realize", [](GtkWidget* widget) {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
        ui::connectForObjectLifetime<void(GObject*, GParamSpec*)>(
            surface, "notify::mapped", [widget](GObject* mappedSurface, GParamSpec*) {
                if (gdk_surface_get_mapped(GDK_SURFACE(mappedSurface)) && gtk_widget_get_visible(widget)) {
                    gtk_window_present(GTK_WINDOW(widget));
                }
            });
    });
}

} // namespace dialogpresentation

// A message dialog that screen readers announce as an alert, reading its
// heading and body as it opens. The role is given as the dialog is made: it is
// fixed before anything could set it later.
inline AdwMessageDialog* newAlert(GtkWindow* parent, const std::string& heading, const std::string& body) {
    return ADW_MESSAGE_DIALOG(g_object_new(ADW_TYPE_MESSAGE_DIALOG, "accessible-role", GTK_ACCESSIBLE_ROLE_ALERT,
                                           "transient-for", parent, "heading", heading.c_str(), "body",
                                           body.c_str(), nullptr));
}

// Shows the dialog over its parent (its transient window; else the window that
// has the keyboard) with the focus on initialFocus, a control inside it; by
// default a message dialog's default button, else what GTK chooses. Chosen
// from a menu or popover, the dialog shows once the window system has given
// the keyboard back to the window behind (a closing menu releases it, and that
// window speaks as it gets it back): on the next turn of the main loop.
inline void presentDialog(GtkWindow* dialog, GtkWidget* initialFocus = nullptr) {
    dialogpresentation::followClosingMenus();
    GtkWindow* parent = gtk_window_get_transient_for(dialog);
    bool menuClosed = dialogpresentation::settleFocus(parent);
    // A dialog without a parent (a window of its own, such as Settings) was
    // chosen in the window that has the keyboard.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint index = 0; index < g_list_model_get_n_items(toplevels); index++) {
        const auto held = ui::ObjectPtr<GtkWindow>::adopt(GTK_WINDOW(g_list_model_get_item(toplevels, index)));
        GtkWindow* window = held.get();
        if (window != parent && window != dialog && gtk_window_is_active(window)) {
            menuClosed = dialogpresentation::settleFocus(window) || menuClosed;
        }
    }
    dialogpresentation::announceWhenShown(dialog);
    if (!initialFocus && ADW_IS_MESSAGE_DIALOG(dialog)) {
        initialFocus = dialogpresentation::defaultResponseButton(ADW_MESSAGE_DIALOG(dialog));
    }
    g_weak_ref_set(dialogpresentation::initialFocus(dialog), initialFocus);
    if (!gtk_window_is_active(dialog)) {
        g_object_set_data(G_OBJECT(dialog), dialogpresentation::awaitsActivationKey, GINT_TO_POINTER(1));
    }
    if (initialFocus && !gtk_widget_get_mapped(GTK_WIDGET(dialog))) {
        // Holds GTK back from focusing the first control as it shows the window
        // (a message dialog's first button may be the one that deletes).
        gtk_window_set_focus(dialog, initialFocus);
    }
    if (!menuClosed) {
        gtk_window_present(dialog);
        return;
    }
    // Every event of the window system up to now is in the queue once it has
    // answered, and they are all handled before the main loop turns idle.
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(dialog)));
    ui::whenIdle(dialog, [](GtkWindow* window) { gtk_window_present(window); });
}

} // namespace wendar
