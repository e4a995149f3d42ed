#include "app/shell/RevealInFileManager.h"

#include "app/servers/AccessibleName.h"
#include "app/shell/FileManagerActions.h"

#include <adwaita.h>
#include <gtkmm/window.h>

#include <string>

namespace wendar {

void revealInFileManager(const std::filesystem::path& item) {
    FileManagerActions::shared().revealItem(item, [item](bool shown) {
        if (shown) {
            return;
        }
        // The window that asked may have closed meanwhile: over the active window,
        // else over any window still on screen.
        GtkWindow* parent = nullptr;
        for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
            if (window->is_active()) {
                parent = window->gobj();
                break;
            }
            if (!parent && window->get_visible() && !ADW_IS_MESSAGE_DIALOG(window->gobj())) {
                parent = window->gobj();
            }
        }
        const std::string body = "No file manager could show " + item.string() + ".";
        GtkWidget* alert = adw_message_dialog_new(parent, "Unable to Show in File Manager", body.c_str());
        adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(alert), "ok", "OK");
        adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(alert), "ok");
        adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(alert), "ok");
        gtk_window_set_modal(GTK_WINDOW(alert), TRUE);
        nameResponseButtons(alert);
        gtk_window_present(GTK_WINDOW(alert));
    });
}

} // namespace wendar
