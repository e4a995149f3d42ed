/*
 * Wraps a ServerSelectionWindowController made with the standard user defaults and keyring
 * passwords, forwards its dismissal to this presenter's onDismiss, and adds the window to the
 * application before showing it.
 */
#include "app/servers/ShellServerSelectionWindow.h"

#include "app/servers/KeyringServerPasswords.h"
#include "app/servers/ServerSelectionWindowController.h"

namespace wendar {

ShellServerSelectionWindow::ShellServerSelectionWindow(std::function<ServerSelectionShell*()> findShell,
                                                       SessionServices services)
    : controller_(ServerSelectionWindowController::create(UserDefaults::standard(),
                                                          std::make_shared<KeyringServerPasswords>(),
                                                          std::move(findShell), std::move(services))) {
    // Captures this; the destructor clears the callback because the deferred dismiss holds the
    // controller, which can outlive this wrapper.
    controller_->onDismiss = [this] {
        if (onDismiss) {
            onDismiss();
        }
    };
}

ShellServerSelectionWindow::~ShellServerSelectionWindow() { controller_->onDismiss = nullptr; }

void ShellServerSelectionWindow::presentServerSelection() {
    // A window of the application keeps it running once the launch hold is released.
    Gtk::Window& window = controller_->window();
    // Added only once: after the first add the window reports its application.
    if (application && !window.get_application()) {
        application->add_window(window);
    }
    controller_->presentServerSelection();
}

} // namespace wendar
