/*
 * Builds the password sheet and wires its controls. Each edit of the field reruns the check that
 * enables Connect. Connect, Cancel and the Escape shortcut hand the outcome to onComplete or
 * onCancel. The destructor empties the field. The password is read straight from the entry's
 * buffer and copied only once, when it is handed to onComplete.
 */
#include "app/servers/PasswordPromptSheet.h"

#include "app/servers/AccessibleName.h"
#include "app/servers/SheetWindowTeardown.h"
#include "app/servers/ServerConnectFlow.h"
#include "platform/values/UnicodeText.h"

namespace wendar {

PasswordPromptSheet::PasswordPromptSheet(Gtk::Window& parent, const std::string& titleText,
                                         const std::string& detailText, bool rememberDefault)
    : Gtk::Window(newDialogWindow()) {
    set_title(titleText);
    set_transient_for(parent);
    set_modal(true);
    // Without a close button the sheet ends through Cancel or Escape, both of which reach
    // onCancel.
    set_deletable(false);
    set_resizable(false);
    set_default_size(380, 200);

    titleLabel_.set_text(titleText);
    titleLabel_.add_css_class("title-4");
    infoLabel_.set_text(detailText);
    infoLabel_.add_css_class("dim-label");
    for (Gtk::Label* label : {&titleLabel_, &infoLabel_}) {
        label->set_xalign(0);
        label->set_wrap(true);
        label->set_max_width_chars(40);
    }
    passwordField_.property_placeholder_text() = "Password";
    // Together with set_default_widget below, Enter in the field activates Connect, and does
    // nothing while Connect is insensitive.
    passwordField_.property_activates_default() = true;
    // The placeholder goes away once text is typed, so the field also gets an accessible name that
    // stays.
    setAccessibleName(passwordField_, "Password");
    rememberButton_.set_active(rememberDefault);

    auto* fields = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    fields->append(titleLabel_);
    fields->append(infoLabel_);
    fields->append(passwordField_);
    fields->append(rememberButton_);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    buttons->set_halign(Gtk::Align::END);
    cancelButton_.set_size_request(90, -1);
    connectButton_.set_size_request(90, -1);
    connectButton_.add_css_class("suggested-action");
    buttons->append(cancelButton_);
    buttons->append(connectButton_);

    root_.set_margin(24);
    root_.append(*fields);
    root_.append(*buttons);
    set_child(root_);
    set_default_widget(connectButton_);
    hideDrawingParts(*this);

    passwordField_.signal_changed().connect([this] { updateConnectButtonState(); });
    connectButton_.signal_clicked().connect([this] { connect(); });
    cancelButton_.signal_clicked().connect([this] { cancel(); });
    auto shortcuts = Gtk::ShortcutController::create();
    // Returning true marks Escape as handled, so the key goes no further than this sheet.
    shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("Escape"),
                                                  Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                                      cancel();
                                                      return true;
                                                  })));
    add_controller(shortcuts);
    // Run once by hand because no change has fired yet, so Connect starts insensitive for the
    // empty field.
    updateConnectButtonState();
    passwordField_.grab_focus();
}

PasswordPromptSheet::~PasswordPromptSheet() {
    // The field's text is a secret: do not leave it in the widget's buffer.
    passwordField_.set_text("");
    detachMemberWidgets(*this);
}

// The field's text is read in place: every copy of a secret is one more to wipe.
const char* PasswordPromptSheet::typedText() { return gtk_editable_get_text(GTK_EDITABLE(passwordField_.gobj())); }

// Walks the UTF-8 text one code point at a time and stops at the first one that is not white
// space. For example, "  \n" leaves Connect insensitive, while " a" enables it at its second
// character.
void PasswordPromptSheet::updateConnectButtonState() {
    bool holdsMoreThanWhiteSpace = false;
    for (const char* character = typedText(); *character; character = g_utf8_next_char(character)) {
        if (!isWhitespaceOrNewline(g_utf8_get_char(character))) {
            holdsMoreThanWhiteSpace = true;
            break;
        }
    }
    connectButton_.set_sensitive(holdsMoreThanWhiteSpace);
}

// Only an empty field is refused here. A field of spaces, which leaves Connect insensitive, still
// reaches onComplete when connect() is called directly.
void PasswordPromptSheet::connect() {
    std::string password = typedText();
    if (password.empty()) {
        get_display()->beep();
        return;
    }
    // With no onComplete set, nothing happens and the sheet stays open.
    if (onComplete) {
        onComplete(std::move(password), rememberButton_.get_active());
    }
    ServerConnectFlow::wipe(password);
}

// With no onCancel set, cancelling does nothing and the sheet stays open.
void PasswordPromptSheet::cancel() {
    if (onCancel) {
        onCancel();
    }
}

} // namespace wendar
