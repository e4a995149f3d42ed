/*
 * Builds a full-size, vertically centered error page: a warning icon, a fixed heading, the
 * caller's message and a dimmed monospace details block, each named or labelled for screen
 * readers. Labels can be selected but not focused; the page itself takes focus when clicked.
 */
#include "app/content/BrowserErrorPageView.h"

namespace wendar {

namespace {

void nameForScreenReaders(Gtk::Widget& widget, const std::string& name) {
    // The trailing -1 ends GTK's list of accessible property and value pairs.
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

void setUpLabel(Gtk::Label& label, const std::string& text, const char* style) {
    label.set_text(text);
    label.set_justify(Gtk::Justification::CENTER);
    label.set_halign(Gtk::Align::CENTER);
    label.set_selectable(true);
    // Text can still be selected with the pointer, but keyboard focus moves past the labels to the
    // page itself.
    label.set_focusable(false);
    label.add_css_class(style);
}

} // namespace

BrowserErrorPageView::BrowserErrorPageView(const std::string& message, const std::string& details)
    : Gtk::Box(Gtk::Orientation::VERTICAL), stack_(Gtk::Orientation::VERTICAL, 12) {
    add_css_class("view");
    set_hexpand(true);
    set_vexpand(true);
    set_focusable(true);
    nameForScreenReaders(*this, "Unable to Load Page");

    iconView_.set_from_icon_name("dialog-warning-symbolic");
    iconView_.set_pixel_size(48);
    iconView_.add_css_class("error");
    nameForScreenReaders(iconView_, "Warning");

    setUpLabel(titleLabel_, "Unable to Load Page", "title-2");
    setUpLabel(messageLabel_, message, "body");
    messageLabel_.set_wrap(true);
    messageLabel_.set_wrap_mode(Pango::WrapMode::WORD);
    // A long message stops at four lines with an ellipsis; details wrap at words or single
    // characters, so long unbroken strings such as paths still fit.
    messageLabel_.set_lines(4);
    messageLabel_.set_ellipsize(Pango::EllipsizeMode::END);
    setUpLabel(detailsLabel_, details, "monospace");
    detailsLabel_.add_css_class("dim-label");
    detailsLabel_.set_wrap(true);
    detailsLabel_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);

    stack_.append(iconView_);
    stack_.append(titleLabel_);
    stack_.append(messageLabel_);
    stack_.append(detailsLabel_);
    stack_.set_halign(Gtk::Align::CENTER);
    stack_.set_valign(Gtk::Align::CENTER);
    stack_.set_vexpand(true);
    stack_.set_margin_start(40);
    stack_.set_margin_end(40);
    append(stack_);

    // A click makes the page the focus first and then goes on as usual.
    auto click = Gtk::GestureClick::create();
    // The capture phase lets the page take focus before a child label handles the press; the
    // gesture does not claim the event, so text selection still proceeds.
    click->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    click->signal_pressed().connect([this](int, double, double) {
        if (!has_focus()) {
            grab_focus();
        }
    });
    add_controller(click);
}

} // namespace wendar
