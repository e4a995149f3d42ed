#include "app/servers/ShellServerSelectionWindow.h"

#include "app/servers/KeyringServerPasswords.h"
#include "app/servers/ServerSelectionWindowController.h"
#include "app/shell/AppDelegate.h"

namespace wendar {

namespace {

// The shell's registry and windows, found anew at every call: a connect task
// may outlive the window that started it.
class AppDelegateSessions : public ServerSelectionShell {
public:
    std::shared_ptr<BrowserSession> liveSession(const std::string& serverID) override {
        AppDelegate* shell = AppDelegate::shared();
        if (!shell) {
            return nullptr;
        }
        auto found = shell->sessionsByServerID.find(serverID);
        return found == shell->sessionsByServerID.end() ? nullptr : found->second;
    }
    void openBrowserWindow(std::shared_ptr<BrowserSession> session) override {
        if (AppDelegate* shell = AppDelegate::shared()) {
            shell->openBrowserWindow(std::move(session));
        }
    }
};

ServerSelectionShell* appDelegateSessions() {
    static AppDelegateSessions sessions;
    return AppDelegate::shared() ? &sessions : nullptr;
}

} // namespace

ShellServerSelectionWindow::ShellServerSelectionWindow(SessionServices services)
    : controller_(ServerSelectionWindowController::create(UserDefaults::standard(),
                                                          std::make_shared<KeyringServerPasswords>(),
                                                          &appDelegateSessions, std::move(services))) {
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
    if (parentAppDelegate && !window.get_application()) {
        parentAppDelegate->application()->add_window(window);
    }
    controller_->presentServerSelection();
}

} // namespace wendar
