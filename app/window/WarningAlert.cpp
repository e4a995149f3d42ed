/*
 * Presents a WarningAlert as a modal AdwMessageDialog whose response ids are the button indices
 * written as decimal strings. The response handler turns the chosen id back into an index with
 * stoul.
 */
#include "app/servers/AccessibleName.h"
#include "app/servers/DialogPresentation.h"
#include "app/window/WarningAlert.h"

#include "platform/ui/ConnectForObjectLifetime.h"

#include <adwaita.h>

#include <memory>

namespace wendar {

GtkWidget* WarningAlert::present(Gtk::Window* parent, std::function<void(size_t)> onResponse) const {
    GtkWidget* dialog = GTK_WIDGET(newAlert(parent ? parent->gobj() : nullptr, messageText, informativeText));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Response ids follow button order; for example, buttons {"Cancel", "Delete"} give the ids "0"
    // and "1".
    for (size_t i = 0; i < buttons.size(); ++i) {
        const std::string id = std::to_string(i);
        adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), id.c_str(), buttons[i].c_str());
    }
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "0");
    // Any other way of closing the dialog also answers "0", the first button.
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "0");
    if (accessoryView) {
        adw_message_dialog_set_extra_child(ADW_MESSAGE_DIALOG(dialog), accessoryView->gobj());
    }
    // The handler is tied to the dialog's lifetime, and each response checks for a null
    // onResponse.
    ui::connectForObjectLifetime<void(AdwMessageDialog*, const char*)>(
        dialog, "response", [callback = std::move(onResponse)](AdwMessageDialog*, const char* response) {
            if (callback) {
                callback(static_cast<size_t>(std::stoul(response)));
            }
        });
    nameResponseButtons(GTK_WIDGET(dialog));
    presentDialog(GTK_WINDOW(dialog));
    return dialog;
}

} // namespace wendar
