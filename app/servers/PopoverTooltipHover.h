#pragma once

#include <gtk/gtk.h>

namespace wendar {

// Where the pointer rests, the toolkit runs a hover delay before it shows a
// tooltip, and keeps the window or popover the pointer last moved in to ask the
// pointer's place there when the delay ends. When a window goes, the toolkit
// forgets it; when a popover goes with its window, the toolkit keeps it, and the
// delay ends asking a popover that has no surface left (a critical). So as a
// popover loses its surface the toolkit's pending tooltip is dropped, as the
// toolkit drops it when its display closes: the delay never ends, a tooltip on
// show hides, and the next pointer motion starts afresh.
inline gboolean forgetTooltipHoverOfClosingPopover(GSignalInvocationHint*, guint, const GValue* values,
                                                   gpointer) {
    auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
    // The toolkit keeps the pending tooltip on the display under this key, and
    // makes the next one when the pointer moves again.
    static const GQuark pendingTooltip = g_quark_from_static_string("gdk-display-current-tooltip");
    if (GTK_IS_POPOVER(widget)) {
        g_object_set_qdata(G_OBJECT(gtk_widget_get_display(widget)), pendingTooltip, nullptr);
    }
    return TRUE; // stays for the next one
}

// Once for the process; main thread only.
inline void forgetTooltipHoverOfClosingPopovers() {
    static const bool installed = [] {
        g_type_class_ref(GTK_TYPE_WIDGET); // its signals exist once its class does, kept for the process
        g_signal_add_emission_hook(g_signal_lookup("unrealize", GTK_TYPE_WIDGET), 0,
                                   forgetTooltipHoverOfClosingPopover, nullptr, nullptr);
        return true;
    }();
    (void)installed;
}

} // namespace wendar
