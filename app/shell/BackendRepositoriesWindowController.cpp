#include "app/shell/BackendRepositoriesWindowController.h"

#include "app/shell/CallAfterWindowCloses.h"

namespace wendar {

BackendRepositoriesWindowController::BackendRepositoriesWindowController() {
    window_.set_title("Settings");
    window_.set_default_size(520, 360);
    window_.set_resizable(false);
    window_.set_hide_on_close(true);
    window_.set_child(repositoriesViewController_);
    callAfterWindowCloses(window_, lifetime_, onClose);
}

BackendRepositoriesWindowController::~BackendRepositoriesWindowController() {
    lifetime_.renew();
    window_.unset_child();
    window_.hide();
}

void BackendRepositoriesWindowController::show() { window_.present(); }

void BackendRepositoriesWindowController::close() { window_.close(); }

} // namespace wendar
