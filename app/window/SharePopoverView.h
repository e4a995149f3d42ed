#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

namespace wendar {

// What the share popover shows of the page: its icon, the server and the page's
// address as the server sees it.
struct SharePreviewPresentation {
    Glib::RefPtr<Gdk::Paintable> icon; // null: the "globe" icon
    std::string hostDescription;
    std::string remoteAddress;
};

// The content of the share popover: a header naming the page's address ", according
// to" the server, a separator, and the rows "Copy Local URL" and "Open in Default
// Browser". A row runs its action and then onRowChosen (which closes the popover).
// Main thread only.
class SharePopoverView : public Gtk::Box {
public:
    SharePopoverView(const SharePreviewPresentation& presentation, std::function<void()> copyLink,
                     std::function<void()> launchInBrowser, std::function<void()> onRowChosen);

    Gtk::Button& copyRow() { return copyRow_; }
    Gtk::Button& openRow() { return openRow_; }
    std::string headerText() const { return addressLabel_.get_text() + "\n" + hostLabel_.get_text(); }
    Gtk::Image& iconView() { return iconView_; }

private:
    static void buildRow(Gtk::Button& row, const char* title, const char* iconName);

    Gtk::Box header_{Gtk::Orientation::HORIZONTAL, 12};
    Gtk::Image iconView_;
    Gtk::Box labels_{Gtk::Orientation::VERTICAL, 2};
    Gtk::Label addressLabel_;
    Gtk::Label hostLabel_;
    Gtk::Separator separator_;
    Gtk::Button copyRow_;
    Gtk::Button openRow_;
};

} // namespace wendar
