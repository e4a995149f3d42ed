#pragma once

#include <adwaita.h>
#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

namespace wendar {

// An alert as a sheet of a window: a modal AdwMessageDialog transient for it,
// with a heading, a body and its buttons, announced to screen readers as an
// alert (DialogPresentation.h). The dialog closes itself after any answer.
// Main queue only.
class AlertSheet {
public:
    struct Button {
        std::string id;
        std::string label;
        bool destructive = false;
    };

    // Buttons in order; the last answers Escape. The first button that is not
    // destructive is the default, so Return never confirms a destructive action.
    // onResponse (may be empty) gets the id of the chosen button, exactly once: an
    // empty id when the dialog goes away unanswered (its widgets may be gone then).
    // A field below the body (extraChild, which the dialog then owns) takes the
    // keyboard as the alert opens; else the default button does.
    static AdwMessageDialog* present(Gtk::Window& parent, const std::string& heading, const std::string& body,
                                     const std::vector<Button>& buttons,
                                     std::function<void(const std::string& response)> onResponse = nullptr,
                                     Gtk::Widget* extraChild = nullptr);
    // One "OK" button and no action.
    static AdwMessageDialog* presentOK(Gtk::Window& parent, const std::string& heading, const std::string& body) {
        return present(parent, heading, body, {{"ok", "OK"}});
    }

    // The alert presented last while it is still open (tests answer it).
    static AdwMessageDialog* lastPresented();
};

} // namespace wendar
