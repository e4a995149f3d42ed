/*
 * Builds and runs the "Select Server" window around a ServerSelectionView and a ServerConnectFlow.
 * build wires the list's removals to the shell, its connect requests to the flow, and the window's
 * keys and close request to cancelling and teardown. The flow then drives the window through the
 * ServerConnectFlowUI methods here: the progress overlay with its Cancel button, alerts, the
 * password sheet and a coroutine passphrase alert. Closing runs windowWillClose once, which marks
 * the controller closed, tells the flow and runs onDismiss on a later main-queue turn. The
 * destructor detaches the flow's list and ends sheets before the member widgets die.
 */
#include "app/servers/ServerSelectionWindowController.h"

#include "app/servers/AlertSheet.h"
#include "app/servers/AccessibleName.h"
#include "app/servers/DialogPresentation.h"
#include "app/servers/SheetWindowTeardown.h"
#include "platform/dispatch/DispatchQueue.h"

namespace wendar {

std::shared_ptr<ServerSelectionWindowController>
ServerSelectionWindowController::create(UserDefaults& defaults, std::shared_ptr<ServerPasswordAccess> passwords,
                                        std::function<ServerSelectionShell*()> findShell, SessionServices services) {
    // The key lets only this function construct; build runs after the shared_ptr owns the object
    // because it calls weak_from_this, which is empty inside the constructor.
    auto controller = std::make_shared<ServerSelectionWindowController>(ConstructionKey());
    controller->build(defaults, std::move(passwords), std::move(findShell), std::move(services));
    return controller;
}

void ServerSelectionWindowController::build(UserDefaults& defaults, std::shared_ptr<ServerPasswordAccess> passwords,
                                            std::function<ServerSelectionShell*()> findShell,
                                            SessionServices services) {
    window_.set_title("Select Server");
    window_.set_default_size(600, 550);
    // A size request equal to the default size, with resizing off, pins the window at 600 by 550.
    window_.set_size_request(600, 550);
    window_.set_resizable(false);
    // Closing only hides the window; it is a member and dies with the controller.
    window_.set_hide_on_close(true);
    serverSelectionView_ = std::make_unique<ServerSelectionView>(defaults, passwords);
    overlay_.set_child(*serverSelectionView_);
    setAccessibleName(overlay_, "Select Server");
    window_.set_child(overlay_);

    // findShell is asked at each removal rather than once here, so a shell that has gone since
    // yields null and nothing is told.
    serverSelectionView_->model().onServerRemoved = [findShell](const SavedServer& server) {
        if (ServerSelectionShell* shell = findShell()) {
            shell->savedServerRemoved(server.id.uuidString());
        }
    };
    // The flow keeps a raw pointer to the view's model, which dies with the view; the destructor
    // clears it with setList(nullptr) first.
    flow_ = std::make_shared<ServerConnectFlow>(weak_from_this(), &serverSelectionView_->model(), std::move(passwords),
                                                std::move(findShell), std::move(services));
    // Weak, so the callback the view owns does not keep the flow alive; a request after the flow
    // is gone is dropped.
    std::weak_ptr<ServerConnectFlow> weakFlow = flow_;
    serverSelectionView_->onConnectRequest = [weakFlow](SavedServer server, std::optional<std::string> password) {
        if (auto flow = weakFlow.lock()) {
            flow->requestConnection(std::move(server), std::move(password));
        }
    };

    keyController_ = Gtk::EventControllerKey::create();
    // The trailing false runs this handler before the default one; Control may come with other
    // modifiers. Unmatched keys return false and reach the list's own key handling.
    keyController_->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType state) {
            const bool control = (state & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK;
            if (keyval == GDK_KEY_Escape || (control && keyval == GDK_KEY_period)) {
                cancelConnection();
                return true;
            }
            return false;
        },
        false);
    window_.add_controller(keyController_);

    // Returning false lets the close go on, which hides the window.
    window_.signal_close_request().connect(
        [this] {
            windowWillClose();
            return false;
        },
        false);
}

// The flow is shared and may outlive this controller, so it forgets the model first; the sheet and
// overlay go while the window still lives, and the window forgets its default and focus widgets
// before the member widgets are destroyed.
ServerSelectionWindowController::~ServerSelectionWindowController() {
    if (flow_) {
        flow_->setList(nullptr);
    }
    endPasswordSheet();
    hideProgressOverlay();
    detachMemberWidgets(window_);
    overlay_.unset_child();
}

void ServerSelectionWindowController::presentServerSelection() {
    window_.present();
    std::weak_ptr<ServerSelectionWindowController> weak = weak_from_this();
    // Focus waits for a later main-queue turn, after present has shown the window; the weak
    // pointer skips it if the controller was dropped meanwhile.
    DispatchQueue::main().async([weak] {
        if (auto controller = weak.lock()) {
            controller->focusSelectedServer();
            // The window has placed its focus for the keyboard (on the selected
            // server, else on Add): it shows where, as GTK shows it after a key.
            controller->window_.set_focus_visible(true);
        }
    });
}

void ServerSelectionWindowController::focusSelectedServer() {
    // The list grabs first so that without a selected row the list itself holds the focus;
    // get_row_at_index gives null for a row out of range.
    serverSelectionView_->tableView().grab_focus();
    if (auto row = serverSelectionView_->selectedRow()) {
        if (auto* listRow = serverSelectionView_->tableView().get_row_at_index(int(*row))) {
            listRow->grab_focus();
        }
    }
}

// The style is not used: every alert is an OK sheet on this window.
void ServerSelectionWindowController::showAlert(AlertStyle, const std::string& message, const std::string& information) {
    AlertSheet::presentOK(window_, message, information);
}

void ServerSelectionWindowController::showProgressOverlay(const std::string& text) {
    // An earlier overlay goes first, so at most one shows and the three widget pointers always
    // refer to the current one.
    hideProgressOverlay();
    progressOverlayView_ = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL);
    progressOverlayView_->add_css_class("background");
    progressOverlayView_->set_opacity(0.97);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 15);
    box->set_size_request(300, 140);
    box->set_halign(Gtk::Align::CENTER);
    box->set_valign(Gtk::Align::CENTER);
    box->set_vexpand(true);
    box->add_css_class("card");
    box->set_margin(0);
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_size_request(32, 32);
    spinner->set_margin_top(16);
    spinner->start();
    setAccessibleName(*spinner, "Connecting");
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_justify(Gtk::Justification::CENTER);
    label->set_wrap(true);
    label->set_margin_start(12);
    label->set_margin_end(12);
    auto* button = Gtk::make_managed<Gtk::Button>("Cancel");
    button->set_halign(Gtk::Align::CENTER);
    button->set_margin_bottom(16);
    button->signal_clicked().connect([this] { cancelConnection(); });
    box->append(*spinner);
    box->append(*label);
    box->append(*button);
    progressOverlayView_->append(*box);
    overlay_.add_overlay(*progressOverlayView_);
    // Raw pointers into managed children, valid only while progressOverlayView_ lives;
    // hideProgressOverlay nulls them before resetting it.
    connectionProgressIndicator_ = spinner;
    connectionStatusLabel_ = label;
    overlayCancelButton_ = button;
    serverSelectionView_->set_opacity(0.5);
    button->grab_focus();
}

void ServerSelectionWindowController::hideProgressOverlay() {
    // The overlay's Cancel held the keyboard: it goes back to the server that
    // was being connected, before any alert about the attempt speaks.
    const bool overlayHadFocus = progressOverlayView_ && gtk_widget_get_focus_child(GTK_WIDGET(progressOverlayView_->gobj())) != nullptr;
    if (connectionProgressIndicator_) {
        connectionProgressIndicator_->stop();
    }
    connectionProgressIndicator_ = nullptr;
    connectionStatusLabel_ = nullptr;
    overlayCancelButton_ = nullptr;
    if (progressOverlayView_) {
        overlay_.remove_overlay(*progressOverlayView_);
        progressOverlayView_.reset();
    }
    // Null when build has not created the view yet.
    if (serverSelectionView_) {
        serverSelectionView_->set_opacity(1.0);
        if (overlayHadFocus) {
            focusSelectedServer();
        }
    }
}

void ServerSelectionWindowController::showPasswordSheet(const std::string& title, const std::string& detail,
                                                        bool defaultRemember, PasswordAnswer onComplete,
                                                        std::function<void()> onCancel) {
    // Only one password sheet exists at a time; isShowingPasswordSheet reads this pointer.
    endPasswordSheet();
    passwordPromptWindow_ = std::make_unique<PasswordPromptSheet>(window_, title, detail, defaultRemember);
    passwordPromptWindow_->onComplete = std::move(onComplete);
    passwordPromptWindow_->onCancel = std::move(onCancel);
    presentDialog(passwordPromptWindow_->gobj(), GTK_WIDGET(passwordPromptWindow_->passwordField().gobj()));
}

void ServerSelectionWindowController::endPasswordSheet() {
    // The sheet is hidden now and freed later, so this may run from inside the sheet's own
    // completion handler.
    endSheetWindow(passwordPromptWindow_);
}

Task<std::optional<SecretText>> ServerSelectionWindowController::promptForPassphrase() {
    // The shared pointer keeps the controller alive for as long as the coroutine waits.
    auto self = shared_from_this();
    co_return co_await withContinuation<std::optional<SecretText>>(
        [self](Continuation<std::optional<SecretText>> continuation) {
            auto* field = Gtk::make_managed<Gtk::PasswordEntry>();
            field->property_placeholder_text() = "Passphrase";
            field->property_activates_default() = true;
            field->set_size_request(240, -1);
            setAccessibleName(*field, "Passphrase");
            // The field's text part holds the focus, and the toolkit's password field would
            // hear of its loss only after it is gone itself, when the alert goes: the alert
            // leaves the screen first, and the focus with it.
            field->signal_unmap().connect([field] {
                if (Gtk::Root* root = field->get_root()) {
                    gtk_root_set_focus(root->gobj(), nullptr);
                }
            });
            // Marks the waiting alert: the response callback and the deferred focus compare
            // against this field, so one alert never clears or focuses another's field.
            self->passphraseField_ = field;
            std::weak_ptr<ServerSelectionWindowController> weak = self;
            AlertSheet::present(
                self->window_, "Enter the passphrase",
                "The private key is encrypted. Enter the passphrase to continue.\n\n"
                "(Tip: you may want to 'ssh-add' this key so that you don't have to do this every time.)",
                {{"unlock", "Unlock"}, {"cancel", "Cancel"}},
                [weak, field, continuation](const std::string& response) mutable {
                    std::optional<SecretText> passphrase;
                    // Without a response the dialog and its field are being destroyed.
                    if (!response.empty()) {
                        if (response == "unlock") {
                            // Only "unlock" yields a passphrase; the text is cleared from the
                            // field once read, on either button.
                            passphrase.emplace(std::string(gtk_editable_get_text(GTK_EDITABLE(field->gobj()))));
                        }
                        field->set_text("");
                    }
                    if (auto controller = weak.lock(); controller && controller->passphraseField_ == field) {
                        controller->passphraseField_ = nullptr;
                    }
                    // Resumed in every case, so the awaiting flow always continues, with nullopt
                    // on cancel or destruction.
                    continuation.resume(std::move(passphrase));
                },
                field);
            // Deferred until the alert is shown; skipped if it was already answered, which clears
            // passphraseField_, or the controller is gone.
            DispatchQueue::main().async([weak, field] {
                if (auto controller = weak.lock(); controller && controller->passphraseField_ == field) {
                    field->grab_focus();
                }
            });
        });
}

void ServerSelectionWindowController::closeWindow() {
    // Once windowWillClose has run, a further close does nothing.
    if (closed_) {
        return;
    }
    window_.close();
}

void ServerSelectionWindowController::windowWillClose() {
    // A second close request is ignored, so the flow and onDismiss are told at most once.
    if (closed_) {
        return;
    }
    closed_ = true;
    flow_->windowWillClose();
    if (auto dismiss = std::exchange(onDismiss, nullptr)) {
        // The shell may drop this controller: not while its window is closing.
        auto self = shared_from_this();
        // The captured self keeps this controller alive until dismiss has run, even if the shell
        // drops its reference inside it.
        DispatchQueue::main().async([self, dismiss] { dismiss(); });
    }
}

} // namespace wendar
