#pragma once

#include "app/servers/PasswordPromptSheet.h"
#include "app/servers/ServerConnectFlow.h"
#include "app/servers/ServerSelectionView.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace wendar {

// The "Select Server" window (600 by 550, not resizable): the saved-server
// list, the progress overlay of a connect attempt with its Cancel button, the
// failure alerts, the password sheet and the passphrase alert. The connect
// flow's decisions live in ServerConnectFlow; this class is its window.
//
// Main queue only. Owned by the application shell through a shared_ptr from
// the first showing until the window closes (onDismiss).
class ServerSelectionWindowController : public ServerConnectFlowUI,
                                        public std::enable_shared_from_this<ServerSelectionWindowController> {
public:
    // findShell gives the shell that takes connected sessions (none: no window opens);
    // sessions are made with services.
    static std::shared_ptr<ServerSelectionWindowController>
    create(UserDefaults& defaults, std::shared_ptr<ServerPasswordAccess> passwords,
           std::function<ServerSelectionShell*()> findShell, SessionServices services);
    // Only create() can name the key: every controller is shared from the start.
    class ConstructionKey {
        friend class ServerSelectionWindowController;
        explicit ConstructionKey() = default;
    };
    explicit ServerSelectionWindowController(ConstructionKey) {}
    ~ServerSelectionWindowController() override;

    // Called once when the window closes.
    std::function<void()> onDismiss;

    // Shows the window centred and in front; the list gets the keyboard focus.
    void presentServerSelection();
    // Escape, Ctrl+period and the overlay's Cancel.
    void cancelConnection() { flow_->cancelConnection(); }

    Gtk::Window& window() { return window_; }
    ServerSelectionView& serverSelectionView() { return *serverSelectionView_; }
    ServerConnectFlow& flow() { return *flow_; }
    PasswordPromptSheet* passwordPromptWindow() { return passwordPromptWindow_.get(); }
    Gtk::Widget* progressOverlayView() { return progressOverlayView_.get(); }
    Gtk::Button* overlayCancelButton() { return overlayCancelButton_; }
    Gtk::Label* connectionStatusLabel() { return connectionStatusLabel_; }
    // Escape and Ctrl+period while the window is in front.
    Glib::RefPtr<Gtk::EventControllerKey> keyController() { return keyController_; }
    // The passphrase alert while it waits, with its field.
    Gtk::PasswordEntry* passphraseField() { return passphraseField_; }

    // ServerConnectFlowUI
    bool hasWindow() const override { return !closed_; }
    void showAlert(AlertStyle style, const std::string& message, const std::string& information) override;
    void showProgressOverlay(const std::string& text) override;
    void hideProgressOverlay() override;
    void showPasswordSheet(const std::string& title, const std::string& detail, bool defaultRemember,
                           PasswordAnswer onComplete, std::function<void()> onCancel) override;
    bool isShowingPasswordSheet() const override { return passwordPromptWindow_ != nullptr; }
    void endPasswordSheet() override;
    Task<std::optional<SecretText>> promptForPassphrase() override;
    void reloadAndSelect(const UUID& id) override { serverSelectionView_->reloadAndSelect(id); }
    void closeWindow() override;

private:
    void build(UserDefaults& defaults, std::shared_ptr<ServerPasswordAccess> passwords,
               std::function<ServerSelectionShell*()> findShell, SessionServices services);
    void windowWillClose();
    // The list's selected row takes the keyboard (the list, without a selection).
    void focusSelectedServer();

    Gtk::Window window_;
    Gtk::Overlay overlay_;
    std::unique_ptr<ServerSelectionView> serverSelectionView_;
    std::unique_ptr<Gtk::Box> progressOverlayView_;
    Gtk::Spinner* connectionProgressIndicator_ = nullptr;
    Gtk::Label* connectionStatusLabel_ = nullptr;
    Gtk::Button* overlayCancelButton_ = nullptr;
    std::unique_ptr<PasswordPromptSheet> passwordPromptWindow_;
    Gtk::PasswordEntry* passphraseField_ = nullptr;
    std::shared_ptr<ServerConnectFlow> flow_;
    Glib::RefPtr<Gtk::EventControllerKey> keyController_;
    bool closed_ = false;
};

} // namespace wendar
