#pragma once

#include "platform/ui/AttachedWeakRef.h"
#include "platform/ui/ConnectForObjectLifetime.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/ui/WhenIdle.h"

#include <gtk/gtk.h>

namespace wendar {

// A window's menu bar holds the keyboard only while its menus are in use (F10,
// then the arrows): once a menu has closed, by a choice or by Escape, the
// keyboard goes back to the control that had it before, as on every desktop.
// GTK leaves it on the bar's title instead, where Escape does nothing and a
// screen reader stays. Header only, for every folder with windows. Main thread
// only.

inline bool isInsideMenuBar(GtkWidget* widget) {
    // The bar's menus are popovers whose parents are the bar's titles.
    return widget && gtk_widget_get_ancestor(widget, GTK_TYPE_POPOVER_MENU_BAR) != nullptr;
}

namespace menubarfocus {

constexpr const char* rememberedKey = "wendar-focus-outside-menu-bar";

inline GWeakRef* remembered(GtkWindow* window) { return ui::attachedWeakRef(window, rememberedKey); }

} // namespace menubarfocus

// Gives the keyboard back to the control that had it before the window's menu
// bar took it (none when that control has gone). True when the focus was in
// the menu bar.
inline bool leaveMenuBar(GtkWindow* window) {
    GtkWidget* focus = window ? gtk_root_get_focus(GTK_ROOT(window)) : nullptr;
    if (!isInsideMenuBar(focus)) {
        return false;
    }
    GWeakRef* remembered = menubarfocus::remembered(window);
    const auto held =
        ui::ObjectPtr<GtkWidget>::adopt(remembered ? static_cast<GtkWidget*>(g_weak_ref_get(remembered)) : nullptr);
    GtkWidget* before = held.get();
    const bool usable = before && gtk_widget_get_root(before) == GTK_ROOT(window) && gtk_widget_get_mapped(before);
    if (!usable || !gtk_widget_grab_focus(before)) {
        gtk_window_set_focus(window, nullptr);
    }
    return true;
}

// Keeps, for the window, the last control that had the keyboard outside its
// menu bar and outside any popover, and sends the keyboard back there when a
// menu of the bar closes and leaves it on the bar (Right and Left close one
// menu before they open the next: the bar is left only once none is open), or
// when Escape is pressed on the bar. Again whenever the bar may have made new
// menus; each part is followed once.
inline void returnFocusFromMenuBar(GtkWindow* window, GtkWidget* menuBar) {
    if (!menubarfocus::remembered(window)) {
        ui::attachWeakRef(window, menubarfocus::rememberedKey);
        ui::connectForObjectLifetime<void(GObject*, GParamSpec*)>(
            window, "notify::focus-widget", [](GObject* object, GParamSpec*) {
                GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(object));
                if (focus && !isInsideMenuBar(focus) && !gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER)) {
                    g_weak_ref_set(menubarfocus::remembered(GTK_WINDOW(object)), focus);
                }
            });
    }
    auto leaveOnceClosed = [](GtkWidget* bar) {
        ui::whenIdle(bar, [](GtkWidget* held) {
            bool menuOpen = false;
            for (GtkWidget* item = gtk_widget_get_first_child(held); item; item = gtk_widget_get_next_sibling(item)) {
                for (GtkWidget* part = gtk_widget_get_first_child(item); part; part = gtk_widget_get_next_sibling(part)) {
                    menuOpen = menuOpen || (GTK_IS_POPOVER(part) && gtk_widget_get_visible(part));
                }
            }
            if (!menuOpen) {
                if (auto* root = gtk_widget_get_root(held); root && GTK_IS_WINDOW(root)) {
                    leaveMenuBar(GTK_WINDOW(root));
                }
            }
        });
    };
    // The bar makes its titles and menus anew when its menus change: each is
    // followed once.
    constexpr const char* followedKey = "wendar-returns-focus";
    for (GtkWidget* item = gtk_widget_get_first_child(menuBar); item; item = gtk_widget_get_next_sibling(item)) {
        for (GtkWidget* part = gtk_widget_get_first_child(item); part; part = gtk_widget_get_next_sibling(part)) {
            if (GTK_IS_POPOVER(part) && !g_object_get_data(G_OBJECT(part), followedKey)) {
                g_object_set_data(G_OBJECT(part), followedKey, GINT_TO_POINTER(1));
                ui::connectForObjectLifetime<void(GtkPopover*)>(part, "closed", [menuBar, leaveOnceClosed](GtkPopover*) {
                    leaveOnceClosed(menuBar);
                });
            }
        }
    }
    if (g_object_get_data(G_OBJECT(menuBar), followedKey)) {
        return;
    }
    g_object_set_data(G_OBJECT(menuBar), followedKey, GINT_TO_POINTER(1));
    GtkEventController* keys = gtk_event_controller_key_new();
    ui::connectForObjectLifetime<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
        keys, "key-pressed", [](GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType) -> gboolean {
            GtkWidget* bar = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
            auto* root = gtk_widget_get_root(bar);
            return keyval == GDK_KEY_Escape && root && GTK_IS_WINDOW(root) && leaveMenuBar(GTK_WINDOW(root));
        });
    gtk_widget_add_controller(menuBar, keys);
}

} // namespace wendar
