#pragma once

#include "app/session/SessionServices.h"
#include "app/shell/ServerSelectionPresenter.h"

#include <memory>

namespace wendar {

class ServerSelectionWindowController;

// The "Select Server" window as the application shell keeps it: the saved
// servers of the standard user defaults, their passwords in the user's
// keyring, and connected sessions handed to AppDelegate::shared().
class ShellServerSelectionWindow : public ServerSelectionPresenter {
public:
    // Sessions are made with services.
    explicit ShellServerSelectionWindow(SessionServices services);
    ~ShellServerSelectionWindow() override;
    void presentServerSelection() override;

    ServerSelectionWindowController& controller() { return *controller_; }

private:
    std::shared_ptr<ServerSelectionWindowController> controller_;
};

} // namespace wendar
