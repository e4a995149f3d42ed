#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

namespace wendar {

// The password sheet of the connect flow: a modal window over the "Select
// Server" window with a title, an explanation, the password field, "Remember
// password in keyring" and Cancel/Connect. Connect is enabled only while the
// field holds more than white space; the typed text is handed on untrimmed.
//
// Main queue only. Its creator ends it from onComplete or onCancel.
class PasswordPromptSheet : public Gtk::Window {
public:
    PasswordPromptSheet(Gtk::Window& parent, const std::string& titleText, const std::string& detailText,
                        bool rememberDefault);
    ~PasswordPromptSheet() override;

    std::function<void(std::string password, bool remember)> onComplete;
    std::function<void()> onCancel;

    void connect();
    void cancel();

    Gtk::Label& titleLabel() { return titleLabel_; }
    Gtk::Label& infoLabel() { return infoLabel_; }
    Gtk::PasswordEntry& passwordField() { return passwordField_; }
    Gtk::CheckButton& rememberButton() { return rememberButton_; }
    Gtk::Button& connectButton() { return connectButton_; }
    Gtk::Button& cancelButton() { return cancelButton_; }

private:
    void updateConnectButtonState();
    const char* typedText();

    Gtk::Box root_{Gtk::Orientation::VERTICAL, 20};
    Gtk::Label titleLabel_;
    Gtk::Label infoLabel_;
    Gtk::PasswordEntry passwordField_; // screen readers keep its text secret
    Gtk::CheckButton rememberButton_{"Remember password in keyring"};
    Gtk::Button cancelButton_{"Cancel"};
    Gtk::Button connectButton_{"Connect"};
};

} // namespace wendar
