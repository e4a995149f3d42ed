#pragma once

#include "platform/ui/ConnectForObjectLifetime.h"

#include <adwaita.h>
#include <gtkmm.h>

#include <string>
#include <string_view>

namespace wendar {

// Names a control for screen readers (and tests that find controls by name)
// where no visible label does it.
inline void setAccessibleName(GtkWidget* widget, const char* name) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}
inline void setAccessibleName(Gtk::Widget& widget, const char* name) { setAccessibleName(widget.gobj(), name); }
inline void setAccessibleName(Gtk::Widget& widget, const std::string& name) {
    setAccessibleName(widget.gobj(), name.c_str());
}

// A stack holds each child in a page of its own, which screen readers meet
// as a panel around the child.
inline void setAccessibleName(const Glib::RefPtr<Gtk::StackPage>& page, const std::string& name) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(page->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(),
                                   -1);
}

// Names the page of a stack that holds child by the page's title, else by its
// name, else by fallback.
inline void nameStackPage(GtkWidget* stack, GtkWidget* child, const std::string& fallback) {
    GtkStackPage* page = gtk_stack_get_page(GTK_STACK(stack), child);
    const char* title = gtk_stack_page_get_title(page);
    const char* id = gtk_stack_page_get_name(page);
    std::string name = title && *title ? title : id && *id ? id : fallback;
    name[0] = char(g_ascii_toupper(name[0]));
    gtk_accessible_update_property(GTK_ACCESSIBLE(page), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

// Leaves a widget out of what screen readers read, with everything inside it:
// a picture that only decorates, or a toolkit part that only draws.
inline void hideFromScreenReaders(GtkWidget* widget) {
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}
inline void hideFromScreenReaders(Gtk::Widget& widget) { hideFromScreenReaders(widget.gobj()); }

// The toolkit draws a check button's box, a drop-down's arrow and a scroll
// bar's track with parts of its own that screen readers would read by their
// type names; the control itself already says what they show.
inline void hideDrawingParts(GtkWidget* widget) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        const std::string_view type = G_OBJECT_TYPE_NAME(child);
        if (type == "GtkBuiltinIcon" || (type == "GtkRange" && GTK_IS_SCROLLBAR(widget))) {
            hideFromScreenReaders(child);
        } else {
            hideDrawingParts(child);
        }
    }
}
inline void hideDrawingParts(Gtk::Widget& widget) { hideDrawingParts(widget.gobj()); }

// Scroll bars are controls a screen reader reaches: they say what they scroll.
inline void nameScrollBars(Gtk::ScrolledWindow& scroller, const std::string& what) {
    setAccessibleName(*scroller.get_vscrollbar(), "Scroll " + what);
    setAccessibleName(*scroller.get_hscrollbar(), "Scroll " + what + " Sideways");
    hideDrawingParts(*scroller.get_vscrollbar());
    hideDrawingParts(*scroller.get_hscrollbar());
}

// A popover holds its child in a content part of the toolkit's own, and a
// menu's popover scrolls its items with scroll bars of its own: they are named
// after the popover, and their drawing parts are left out.
inline void namePopoverParts(GtkWidget* widget, const std::string& name) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_STACK(widget)) { // a menu's main part and its submenus
            gtk_accessible_update_property(GTK_ACCESSIBLE(gtk_stack_get_page(GTK_STACK(widget), child)),
                                           GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
        }
        if (std::string_view(G_OBJECT_TYPE_NAME(child)) == "GtkPopoverContent") {
            setAccessibleName(child, name.c_str());
        } else if (GTK_IS_SCROLLBAR(child)) {
            const bool vertical = gtk_orientable_get_orientation(GTK_ORIENTABLE(child)) == GTK_ORIENTATION_VERTICAL;
            setAccessibleName(child, ("Scroll " + name + (vertical ? "" : " Sideways")).c_str());
        } else if (std::string_view(G_OBJECT_TYPE_NAME(child)) == "GtkBuiltinIcon") {
            hideFromScreenReaders(child);
            continue;
        }
        namePopoverParts(child, name);
    }
}
inline void namePopover(GtkWidget* popover, const std::string& name) {
    // Kept for the menu's parts that the toolkit makes again when it opens.
    g_object_set_data_full(G_OBJECT(popover), "wendar-popover-name", g_strdup(name.c_str()), g_free);
    setAccessibleName(popover, name.c_str());
    namePopoverParts(popover, name);
    hideDrawingParts(popover);
}
inline void namePopover(Gtk::Popover& popover, const std::string& name) { namePopover(GTK_WIDGET(popover.gobj()), name); }

// The toolkit makes some parts only as they open: a menu's pages (made again
// from its model), the context menu of a web page, and the window of a
// tooltip. Each is named as it is shown: a menu by the name that the
// application gave it, else as a context menu. Once for the process; main
// thread only.
inline gboolean nameToolkitPartAsItShows(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
    const std::string_view type = G_OBJECT_TYPE_NAME(widget);
    if (GTK_IS_POPOVER_MENU(widget)) {
        const auto* given =
            static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "wendar-popover-name"));
        namePopover(widget, given ? std::string(given) : std::string("Context Menu"));
    } else if (type == "GtkTooltipWindow") {
        // Read as the tip it shows.
        for (GtkWidget* part = gtk_widget_get_first_child(widget); part;
             part = gtk_widget_get_first_child(part)) {
            for (GtkWidget* child = part; child; child = gtk_widget_get_next_sibling(child)) {
                if (GTK_IS_LABEL(child)) {
                    gtk_accessible_update_relation(GTK_ACCESSIBLE(widget),
                                                   GTK_ACCESSIBLE_RELATION_LABELLED_BY, child, nullptr, -1);
                    return TRUE;
                }
            }
        }
        setAccessibleName(widget, "Tooltip");
    }
    return TRUE; // stays for the next one
}
inline void nameToolkitPartsAsTheyShow() {
    static const bool installed = [] {
        g_type_class_ref(GTK_TYPE_WIDGET); // its signals exist once its class does, kept for the process
        g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, nameToolkitPartAsItShows,
                                   nullptr, nullptr);
        return true;
    }();
    (void)installed;
}

// A message dialog lays its response buttons out twice, side by side and
// stacked, and shows whichever fits: screen readers get only the one shown.
inline void readOnlyTheShownLayout(GtkWidget* squeezer) {
    GtkWidget* shown = adw_squeezer_get_visible_child(ADW_SQUEEZER(squeezer));
    if (!shown) {
        shown = gtk_widget_get_first_child(squeezer); // the side-by-side layout, until the dialog is laid out
    }
    for (GtkWidget* child = gtk_widget_get_first_child(squeezer); child;
         child = gtk_widget_get_next_sibling(child)) {
        gtk_accessible_update_state(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_STATE_HIDDEN, child != shown, -1);
    }
}

// A message dialog builds its response buttons itself, named by their labels
// with the mnemonic underscore and then once more by the label inside
// ("_Cancel Cancel"). Names each as its label reads, and the part that lays
// them out (else read by its type name).
inline void nameResponseButtons(GtkWidget* dialog) {
    for (GtkWidget* child = gtk_widget_get_first_child(dialog); child; child = gtk_widget_get_next_sibling(child)) {
        if (ADW_IS_SQUEEZER(child)) {
            gtk_accessible_update_property(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_PROPERTY_LABEL, "Responses", -1);
            readOnlyTheShownLayout(child);
            ui::connectForObjectLifetime<void(GObject*, GParamSpec*)>(
                child, "notify::visible-child",
                [](GObject* squeezer, GParamSpec*) { readOnlyTheShownLayout(GTK_WIDGET(squeezer)); });
        }
        GtkWidget* label = GTK_IS_BUTTON(child) ? gtk_button_get_child(GTK_BUTTON(child)) : nullptr;
        if (label && GTK_IS_LABEL(label)) {
            gtk_accessible_reset_relation(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
            gtk_accessible_update_property(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                           gtk_label_get_text(GTK_LABEL(label)), -1);
        }
        nameResponseButtons(child);
    }
}

// A window that screen readers announce as a dialog (a sheet over another
// window). The role is given while the window is made: with a screen reader
// running, the toolkit fixes the role of a window's accessible object before a
// subclass could set its own.
inline GtkWindow* newDialogWindow() {
    return GTK_WINDOW(g_object_new(GTK_TYPE_WINDOW, "accessible-role", GTK_ACCESSIBLE_ROLE_DIALOG, nullptr));
}

} // namespace wendar
