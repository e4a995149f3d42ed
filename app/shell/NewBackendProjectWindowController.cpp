#include "app/shell/NewBackendProjectWindowController.h"

#include "app/servers/DialogPresentation.h"
#include "app/shell/ApplicationResources.h"
#include "app/shell/CallAfterWindowCloses.h"

namespace wendar {

NewBackendProjectWindowController::NewBackendProjectWindowController()
    : NewBackendProjectWindowController(applicationResourcesFolder()) {}

NewBackendProjectWindowController::NewBackendProjectWindowController(const std::filesystem::path& resourcesFolder)
    : creationViewController_(resourcesFolder) {
    window_.set_title("New Backend App");
    window_.set_default_size(460, 360);
    window_.set_hide_on_close(true);
    window_.set_child(creationViewController_);
    // Return in the project name (or anywhere without a focused button) creates.
    window_.set_default_widget(creationViewController_.createButton);
    creationViewController_.closeWindow = [this] { window_.close(); };
    callAfterWindowCloses(window_, lifetime_, onWindowClose);
}

NewBackendProjectWindowController::~NewBackendProjectWindowController() {
    lifetime_.renew();
    creationViewController_.closeWindow = nullptr;
    // The view (and its Create button) goes before the window: the window must
    // not keep the button as its default widget past that.
    window_.unset_default_widget();
    window_.unset_child();
    window_.hide();
}

void NewBackendProjectWindowController::show() { presentDialog(window_.gobj()); }

void NewBackendProjectWindowController::close() { window_.close(); }

} // namespace wendar
