#pragma once

#include "app/servers/ServerSelectionPresenter.h"
#include "app/session/SessionServices.h"

#include <functional>
#include <memory>

namespace wendar {

class ServerSelectionShell;
class ServerSelectionWindowController;

// The "Select Server" window as the application shell keeps it: the saved
// servers of the standard user defaults, their passwords in the user's
// keyring, and connected sessions handed to the shell that findShell finds
// (anew at every call: a connect may outlive the window that started it; null
// once the shell has gone).
class ShellServerSelectionWindow : public ServerSelectionPresenter {
public:
    // Sessions are made with services.
    ShellServerSelectionWindow(std::function<ServerSelectionShell*()> findShell, SessionServices services);
    ~ShellServerSelectionWindow() override;
    void presentServerSelection() override;

    ServerSelectionWindowController& controller() { return *controller_; }

private:
    std::shared_ptr<ServerSelectionWindowController> controller_;
};

} // namespace wendar
