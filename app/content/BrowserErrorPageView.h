#pragma once

#include <gtkmm.h>

#include <string>

namespace wendar {

// The static page a tab shows when a page cannot be loaded: a red warning
// symbol, "Unable to Load Page", the error's description and the page's local
// and remote addresses. A click on it takes the keyboard focus, so the address
// field and the previous page lose it.
class BrowserErrorPageView : public Gtk::Box {
public:
    BrowserErrorPageView(const std::string& message, const std::string& details);

    Gtk::Image& iconView() { return iconView_; }
    Gtk::Label& titleLabel() { return titleLabel_; }
    Gtk::Label& messageLabel() { return messageLabel_; }
    Gtk::Label& detailsLabel() { return detailsLabel_; }

private:
    Gtk::Box stack_;
    Gtk::Image iconView_;
    Gtk::Label titleLabel_;
    Gtk::Label messageLabel_;
    Gtk::Label detailsLabel_;
};

} // namespace wendar
