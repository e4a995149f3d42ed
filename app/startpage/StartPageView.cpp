#include "app/startpage/StartPageView.h"

namespace wendar {

StartPageView::StartPageView() : Gtk::Box(Gtk::Orientation::VERTICAL, 12) {
    set_name("start-page");
    set_valign(Gtk::Align::CENTER);
    set_halign(Gtk::Align::CENTER);
    heading_.set_text("Start Page");
    heading_.add_css_class("title-1");
    append(heading_);
    status_.add_css_class("dim-label");
    append(status_);
    rebuildContent();
}

StartPageView::~StartPageView() = default;

void StartPageView::rebuildPortRows() {}

void StartPageView::rebuildContent() { status_.set_text(isLoading ? "Loading…" : ""); }

} // namespace wendar
