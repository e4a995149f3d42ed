#pragma once

#include "app/servers/AccessibleName.h"
#include "app/servers/DialogPresentation.h"

#include <adwaita.h>
#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

namespace wendar {

// What the windows hand to the desktop outside the application (the user's
// default browser, the file manager) and the alert that says so when no
// program took it: the user would otherwise see nothing happen at all.
// Header only, for every folder with windows. Main thread only.

// An alert with one "OK" button over preferred while it is on screen; else
// over the active window, else over any window still on screen (the window
// that asked may have closed meanwhile).
inline void presentHandOffFailure(GtkWindow* preferred, const std::string& heading, const std::string& body) {
    GtkWindow* parent = preferred && gtk_widget_get_visible(GTK_WIDGET(preferred)) ? preferred : nullptr;
    if (!parent) {
        GtkWindow* shown = nullptr;
        for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
            if (window->is_active()) {
                parent = window->gobj();
                break;
            }
            if (!shown && window->get_visible() && !ADW_IS_MESSAGE_DIALOG(window->gobj())) {
                shown = window->gobj();
            }
        }
        parent = parent ? parent : shown;
    }
    GtkWidget* alert = GTK_WIDGET(newAlert(parent, heading, body));
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(alert), "ok", "OK");
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(alert), "ok");
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(alert), "ok");
    gtk_window_set_modal(GTK_WINDOW(alert), TRUE);
    nameResponseButtons(alert);
    presentDialog(GTK_WINDOW(alert));
}

// Opens the address with the desktop's default handler for it; when none
// takes it, an alert over parent says so with the heading and body given.
inline void openWithDesktop(const std::string& address, Gtk::Window* parent, const std::string& heading,
                            const std::string& body) {
    struct Failure {
        std::string heading;
        std::string body;
    };
    // The desktop is told which window asked only through one that is on screen.
    GtkWindow* asking = parent && parent->get_realized() ? parent->gobj() : nullptr;
    auto pending = std::make_unique<Failure>(Failure{heading, body});
    gtk_show_uri_full(
        asking, address.c_str(), GDK_CURRENT_TIME, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Failure> failure(static_cast<Failure*>(data));
            GtkWindow* window = source ? GTK_WINDOW(source) : nullptr;
            GError* error = nullptr;
            const bool opened = gtk_show_uri_full_finish(window, result, &error);
            g_clear_error(&error);
            if (!opened) {
                presentHandOffFailure(window, failure->heading, failure->body);
            }
        },
        pending.release());
}

// Opens the address with the desktop's default handler, the user's browser for
// a web address; when none takes it, an alert over parent says so.
inline void openInDefaultBrowser(const std::string& url, Gtk::Window* parent) {
    openWithDesktop(url, parent, "Unable to Open in Default Browser", "No browser could open " + url + ".");
}

} // namespace wendar
