#include "app/servers/AlertSheet.h"

#include "platform/ui/ConnectForObjectLifetime.h"

#include <algorithm>
#include <memory>

namespace wendar {

namespace {

AdwMessageDialog* lastDialog = nullptr;

// The dialog builds its response buttons itself: a screen reader would hear
// each button's label twice and the box that lays them out by its type name.
// Names them as their labels read.
void nameResponseButtons(GtkWidget* widget) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (ADW_IS_SQUEEZER(child)) {
            gtk_accessible_update_property(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_PROPERTY_LABEL, "Responses", -1);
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

// The answer's receiver goes with the dialog. A dialog that went away without
// an answer (destroyed with its window, say) still answers once, with no
// choice, so that nobody waits for it forever.
struct ResponseHandler {
    explicit ResponseHandler(std::function<void(const std::string&)> onResponse) : onResponse(std::move(onResponse)) {}
    ResponseHandler(const ResponseHandler&) = delete;
    ResponseHandler& operator=(const ResponseHandler&) = delete;
    ~ResponseHandler() {
        if (!answered && onResponse) {
            onResponse("");
        }
    }
    std::function<void(const std::string&)> onResponse;
    bool answered = false;
};

} // namespace

AdwMessageDialog* AlertSheet::present(Gtk::Window& parent, const std::string& heading, const std::string& body,
                                      const std::vector<Button>& buttons,
                                      std::function<void(const std::string& response)> onResponse) {
    auto* dialog = ADW_MESSAGE_DIALOG(adw_message_dialog_new(parent.gobj(), heading.c_str(), body.c_str()));
    gtk_window_set_modal(GTK_WINDOW(dialog), true);
    for (const Button& button : buttons) {
        adw_message_dialog_add_response(dialog, button.id.c_str(), button.label.c_str());
        if (button.destructive) {
            adw_message_dialog_set_response_appearance(dialog, button.id.c_str(), ADW_RESPONSE_DESTRUCTIVE);
        }
    }
    if (!buttons.empty()) {
        auto safe = std::find_if(buttons.begin(), buttons.end(), [](const Button& b) { return !b.destructive; });
        adw_message_dialog_set_default_response(dialog, (safe != buttons.end() ? *safe : buttons.back()).id.c_str());
        adw_message_dialog_set_close_response(dialog, buttons.back().id.c_str());
    }
    nameResponseButtons(GTK_WIDGET(dialog));
    ui::connectForObjectLifetime<void(AdwMessageDialog*, const char*)>(
        dialog, "response",
        [handler = std::make_shared<ResponseHandler>(std::move(onResponse))](AdwMessageDialog*, const char* response) {
            handler->answered = true;
            if (handler->onResponse) {
                handler->onResponse(response ? response : "");
            }
        });
    if (lastDialog) {
        g_object_remove_weak_pointer(G_OBJECT(lastDialog), reinterpret_cast<gpointer*>(&lastDialog));
    }
    lastDialog = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&lastDialog));
    gtk_window_present(GTK_WINDOW(dialog));
    return dialog;
}

AdwMessageDialog* AlertSheet::lastPresented() { return lastDialog; }

} // namespace wendar
