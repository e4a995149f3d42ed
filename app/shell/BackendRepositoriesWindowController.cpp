/*
 * Builds the fixed-size "Settings" window around the repositories view and binds Escape to close
 * it. Closing only hides the window, so show() can present it again. callAfterWindowCloses is
 * handed onClose by reference, so it reads the value onClose has when the window closes, and the
 * owner may set it after construction.
 */
#include "app/shell/BackendRepositoriesWindowController.h"

#include "app/servers/DialogPresentation.h"
#include "app/shell/CallAfterWindowCloses.h"

namespace wendar {

BackendRepositoriesWindowController::BackendRepositoriesWindowController() {
    window_.set_title("Settings");
    window_.set_default_size(520, 360);
    window_.set_resizable(false);
    // Hiding instead of destroying keeps window_ and its child valid after the user closes the
    // window.
    window_.set_hide_on_close(true);
    window_.set_child(repositoriesViewController_);
    // Escape closes it, as it closes the desktop's other windows of this kind.
    auto keys = Gtk::ShortcutController::create();
    keys->add_shortcut(
        Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
                              Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                  window_.close();
                                  return true;
                              })));
    window_.add_controller(keys);
    callAfterWindowCloses(window_, lifetime_, onClose);
}

BackendRepositoriesWindowController::~BackendRepositoriesWindowController() {
    // Renews the lifetime token before anything is taken apart; the idle callback queued on close
    // checks a watch of this token before it calls onClose.
    lifetime_.renew();
    // Members are destroyed in reverse order, so repositoriesViewController_ goes before window_;
    // detaching it here keeps the window from holding a destroyed child.
    window_.unset_child();
    window_.hide();
}

void BackendRepositoriesWindowController::show() { presentDialog(window_.gobj()); }

void BackendRepositoriesWindowController::close() { window_.close(); }

} // namespace wendar
