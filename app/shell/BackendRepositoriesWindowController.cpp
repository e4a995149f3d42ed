#include "app/shell/BackendRepositoriesWindowController.h"

namespace wendar {

BackendRepositoriesWindowController::BackendRepositoriesWindowController() {
    window_.set_title("Settings");
    window_.set_default_size(520, 360);
    window_.set_resizable(false);
    window_.set_hide_on_close(true);
    window_.set_child(repositoriesViewController_);
    window_.signal_close_request().connect(
        [this] {
            if (onClose) {
                auto alive = lifetime_.watch();
                Glib::signal_idle().connect_once([this, alive] {
                    if (alive && onClose) {
                        onClose();
                    }
                });
            }
            return false;
        },
        false);
}

BackendRepositoriesWindowController::~BackendRepositoriesWindowController() {
    lifetime_.renew();
    window_.unset_child();
    window_.hide();
}

void BackendRepositoriesWindowController::show() { window_.present(); }

void BackendRepositoriesWindowController::close() { window_.close(); }

} // namespace wendar
