/*
 * Gives the application a placeholder "Select Server" window that shows a dimmed "No servers yet"
 * label. Closing it calls onDismiss. presentServerSelection attaches the window to application the
 * first time, then presents it.
 */
#include "app/shell/EmptyServerSelectionWindow.h"

#include "app/shell/AppDelegate.h"

namespace wendar {

EmptyServerSelectionWindow::EmptyServerSelectionWindow() {
    window_.set_title("Select Server");
    window_.set_default_size(520, 400);
    placeholder_.set_text("No servers yet");
    placeholder_.add_css_class("dim-label");
    window_.set_child(placeholder_);
    window_.signal_close_request().connect(
        [this] {
            if (onDismiss) {
                // The copy keeps the std::function alive while it runs, even if it destroys this
                // object and its onDismiss member.
                auto dismiss = onDismiss; // the call may destroy this object
                dismiss();
            }
            return false;
        },
        false);
}

EmptyServerSelectionWindow::~EmptyServerSelectionWindow() = default;

void EmptyServerSelectionWindow::presentServerSelection() {
    // Checking get_application keeps the window from being added to the application a second time.
    if (application && !window_.get_application()) {
        application->add_window(window_);
    }
    window_.present();
}

} // namespace wendar
