#include "app/window/BrowserTabGroupWindow.h"

namespace wendar {

BrowserTabGroupWindow::BrowserTabGroupWindow(std::string identifier)
    : identifier_(std::move(identifier)), box_(Gtk::Orientation::VERTICAL, 0) {
    set_default_size(1200, 700);
    tabView_ = adw_tab_view_new();
    tabBar_ = adw_tab_bar_new();
    adw_tab_bar_set_view(tabBar_, tabView_);
    adw_tab_bar_set_autohide(tabBar_, FALSE);
    gtk_widget_set_vexpand(GTK_WIDGET(tabView_), TRUE);
    gtk_box_append(box_.gobj(), GTK_WIDGET(tabBar_));
    gtk_box_append(box_.gobj(), GTK_WIDGET(tabView_));
    set_child(box_);
    g_signal_connect(tabView_, "close-page", G_CALLBACK(handleClosePage), this);
    g_signal_connect(tabView_, "page-detached", G_CALLBACK(handlePageDetached), this);
    signal_close_request().connect(sigc::mem_fun(*this, &BrowserTabGroupWindow::handleCloseRequest), false);
}

BrowserTabGroupWindow::~BrowserTabGroupWindow() {
    g_signal_handlers_disconnect_by_data(tabView_, this);
}

int BrowserTabGroupWindow::pageCount() const { return adw_tab_view_get_n_pages(tabView_); }

AdwTabPage* BrowserTabGroupWindow::appendPage(Gtk::Widget& child, const std::string& title) {
    AdwTabPage* selected = adw_tab_view_get_selected_page(tabView_);
    AdwTabPage* page = selected ? adw_tab_view_add_page(tabView_, child.gobj(), selected)
                                : adw_tab_view_append(tabView_, child.gobj());
    adw_tab_page_set_title(page, title.c_str());
    adw_tab_view_set_selected_page(tabView_, page);
    return page;
}

void BrowserTabGroupWindow::closePage(AdwTabPage* page) { adw_tab_view_close_page(tabView_, page); }

void BrowserTabGroupWindow::toggleTabOverview() {}

gboolean BrowserTabGroupWindow::handleClosePage(AdwTabView* view, AdwTabPage* page, gpointer self) {
    auto* window = static_cast<BrowserTabGroupWindow*>(self);
    if (window->onPageClosing) {
        window->onPageClosing(page);
    }
    adw_tab_view_close_page_finish(view, page, TRUE);
    return GDK_EVENT_STOP;
}

void BrowserTabGroupWindow::handlePageDetached(AdwTabView* view, AdwTabPage*, int, gpointer self) {
    auto* window = static_cast<BrowserTabGroupWindow*>(self);
    if (adw_tab_view_get_n_pages(view) == 0 && !window->closingAll_) {
        window->close();
    }
}

// Closing the window closes every tab first, so that each controller sees its
// own close.
bool BrowserTabGroupWindow::handleCloseRequest() {
    closingAll_ = true;
    while (adw_tab_view_get_n_pages(tabView_) > 0) {
        adw_tab_view_close_page(tabView_, adw_tab_view_get_nth_page(tabView_, adw_tab_view_get_n_pages(tabView_) - 1));
    }
    closingAll_ = false;
    if (onClose) {
        onClose();
    }
    return false; // let the window close
}

} // namespace wendar
