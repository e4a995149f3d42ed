/*
 * Builds a modal message dialog from a list of buttons, presents it, and reports the chosen
 * response id to a callback. The callback travels in a shared ResponseHandler captured by the
 * "response" connection. If the dialog goes away unanswered, the handler's destructor answers with
 * an empty id. A file-level weak pointer follows the most recently presented dialog, so
 * lastPresented() returns null once that dialog is finalized.
 */
#include "app/servers/AlertSheet.h"

#include "app/servers/AccessibleName.h"
#include "app/servers/DialogPresentation.h"
#include "platform/ui/ConnectForObjectLifetime.h"

#include <algorithm>
#include <memory>

namespace wendar {

namespace {

// GObject clears this through the weak pointer when the dialog is finalized, so it never points at
// a freed dialog.
AdwMessageDialog* lastDialog = nullptr;

// The answer's receiver goes with the dialog. A dialog that went away without
// an answer (destroyed with its window, say) still answers once, with no
// choice, so that nobody waits for it forever.
struct ResponseHandler {
    explicit ResponseHandler(std::function<void(const std::string&)> onResponse) : onResponse(std::move(onResponse)) {}
    ResponseHandler(const ResponseHandler&) = delete;
    ResponseHandler& operator=(const ResponseHandler&) = delete;
    // Runs when the last copy of the shared handler is released; a response already delivered has
    // set answered, which stops a second, empty answer.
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
                                      std::function<void(const std::string& response)> onResponse,
                                      Gtk::Widget* extraChild) {
    AdwMessageDialog* dialog = newAlert(parent.gobj(), heading, body);
    gtk_window_set_modal(GTK_WINDOW(dialog), true);
    for (const Button& button : buttons) {
        adw_message_dialog_add_response(dialog, button.id.c_str(), button.label.c_str());
        if (button.destructive) {
            adw_message_dialog_set_response_appearance(dialog, button.id.c_str(), ADW_RESPONSE_DESTRUCTIVE);
        }
    }
    if (!buttons.empty()) {
        // Example: buttons Delete (destructive) then Cancel make Cancel both the default and the
        // Escape response; if every button is destructive, the default falls back to the last one.
        auto safe = std::find_if(buttons.begin(), buttons.end(), [](const Button& b) { return !b.destructive; });
        adw_message_dialog_set_default_response(dialog, (safe != buttons.end() ? *safe : buttons.back()).id.c_str());
        adw_message_dialog_set_close_response(dialog, buttons.back().id.c_str());
    }
    if (extraChild) {
        adw_message_dialog_set_extra_child(dialog, GTK_WIDGET(extraChild->gobj()));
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
    // The older dialog's weak pointer is removed before the variable moves on; otherwise
    // finalizing that older dialog would null out the newer one.
    if (lastDialog) {
        g_object_remove_weak_pointer(G_OBJECT(lastDialog), reinterpret_cast<gpointer*>(&lastDialog));
    }
    lastDialog = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&lastDialog));
    presentDialog(GTK_WINDOW(dialog), extraChild ? GTK_WIDGET(extraChild->gobj()) : nullptr);
    return dialog;
}

AdwMessageDialog* AlertSheet::lastPresented() { return lastDialog; }

} // namespace wendar
