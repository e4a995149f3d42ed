#include "app/window/BrowserTabGroupWindow.h"

#include "app/servers/AccessibleName.h"

#include <glibmm/main.h>

#include <string_view>

namespace wendar {

namespace {

GtkWidget* firstLabel(GtkWidget* widget) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_LABEL(child)) {
            return child;
        }
        if (GtkWidget* label = firstLabel(child)) {
            return label;
        }
    }
    return nullptr;
}

// A tab's icon and the spinner shown instead of it while the page loads are the
// two pages of a stack, which leaves the page not shown among what a screen
// reader reads: only the shown one is read, as it changes.
void readOnlyTheShownPage(GtkStack* stack) {
    GtkWidget* shown = gtk_stack_get_visible_child(stack);
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(stack)); child;
         child = gtk_widget_get_next_sibling(child)) {
        gtk_accessible_update_state(GTK_ACCESSIBLE(gtk_stack_get_page(stack, child)), GTK_ACCESSIBLE_STATE_HIDDEN,
                                    child != shown, -1);
        if (GTK_IS_SPINNER(child)) { // the icon is never read: the tab's name says it
            gtk_accessible_update_state(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_STATE_HIDDEN, child != shown, -1);
        }
    }
}

void followShownPage(GtkStack* stack) {
    static const char* const following = "wendar-reads-only-the-shown-page";
    if (!g_object_get_data(G_OBJECT(stack), following)) {
        g_object_set_data(G_OBJECT(stack), following, GINT_TO_POINTER(1));
        ui::connectForObjectLifetime<void(GtkStack*, GParamSpec*)>(
            stack, "notify::visible-child", [](GtkStack* changed, GParamSpec*) { readOnlyTheShownPage(changed); });
    }
    readOnlyTheShownPage(stack);
}

// libadwaita builds the tab bar from parts of its own that screen readers would
// only know by their type names: a tab is named by its title label (so its
// name follows the title), the part that holds it says it is a tab, its last
// button is the close button, and the drawing-only parts are left out. A
// drawing part holds nothing; hiding one that holds a tab would hide the tab.
void nameTabBarParts(GtkWidget* widget, int& tabBoxes) {
    if (GTK_IS_STACK(widget)) {
        followShownPage(GTK_STACK(widget));
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        const std::string_view type = G_OBJECT_TYPE_NAME(child);
        if (GTK_IS_STACK(widget)) { // a tab's icon, or the spinner in its place
            gtk_accessible_update_property(GTK_ACCESSIBLE(gtk_stack_get_page(GTK_STACK(widget), child)),
                                           GTK_ACCESSIBLE_PROPERTY_LABEL, "Tab Icon", -1);
        }
        if (type == "AdwTabBox") {
            setAccessibleName(child, tabBoxes++ == 0 ? "Pinned Tabs" : "Tabs");
        } else if (type == "AdwTab") {
            // The current tab is drawn selected; a screen reader hears it so.
            gtk_accessible_update_state(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_STATE_SELECTED,
                                        (gtk_widget_get_state_flags(child) & GTK_STATE_FLAG_SELECTED) != 0,
                                        -1);
            if (GtkWidget* title = firstLabel(child)) {
                gtk_accessible_update_relation(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_RELATION_LABELLED_BY, title,
                                               nullptr, -1);
            } else {
                setAccessibleName(child, "Tab");
            }
        } else if (type == "AdwGizmo" && gtk_widget_get_first_child(child)) {
            setAccessibleName(child, "Tab");
        } else if (type == "AdwGizmo" || type == "AdwFadingLabel") {
            hideFromScreenReaders(child);
        } else if (GTK_IS_IMAGE(child)) {
            hideFromScreenReaders(child); // a tab's icon, or what its button shows: the names say it
            continue;
        } else if (GTK_IS_SPINNER(child)) {
            setAccessibleName(child, "Loading"); // shown only while the tab's page loads
            continue;
        } else if (GTK_IS_BUTTON(child)) {
            setAccessibleName(child, gtk_widget_has_css_class(child, "tab-close-button") ? "Close Tab" : "Tab Indicator");
        } else if (GTK_IS_SCROLLBAR(child)) {
            setAccessibleName(child, gtk_orientable_get_orientation(GTK_ORIENTABLE(child)) == GTK_ORIENTATION_VERTICAL
                                         ? "Scroll Tabs"
                                         : "Scroll Tabs Sideways");
            hideDrawingParts(child);
            continue;
        }
        nameTabBarParts(child, tabBoxes);
    }
}

// The tab view holds each tab's content in a page of a stack of its own, which
// screen readers meet as a panel around the content: it is named by the tab's
// title.
void nameContentPanel(AdwTabPage* page) {
    for (GtkWidget* part = adw_tab_page_get_child(page); part; part = gtk_widget_get_parent(part)) {
        GtkWidget* parent = gtk_widget_get_parent(part);
        if (parent && GTK_IS_STACK(parent)) {
            const char* title = adw_tab_page_get_title(page);
            gtk_accessible_update_property(GTK_ACCESSIBLE(gtk_stack_get_page(GTK_STACK(parent), part)),
                                           GTK_ACCESSIBLE_PROPERTY_LABEL, title && *title ? title : "Tab",
                                           -1);
            return;
        }
    }
}

} // namespace

BrowserTabGroupWindow::BrowserTabGroupWindow(std::string identifier)
    : identifier_(std::move(identifier)), box_(Gtk::Orientation::VERTICAL, 0) {
    set_default_size(1200, 700);
    nameToolkitPartsAsTheyShow();
    tabView_ = adw_tab_view_new();
    tabBar_ = adw_tab_bar_new();
    adw_tab_bar_set_view(tabBar_, tabView_);
    // One tab shows no tab bar; its address field then shows the page title instead.
    adw_tab_bar_set_autohide(tabBar_, TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(tabView_), TRUE);
    // The title and subtitle are read as the labels they are; what holds them
    // is only a group (the role is fixed while it is made).
    windowTitle_ = ADW_WINDOW_TITLE(
        g_object_new(ADW_TYPE_WINDOW_TITLE, "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr));
    // GTK's own title bar holds its window buttons in plain boxes, which
    // libadwaita's would wrap in nameless parts of its own.
    headerBar_ = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_header_bar_set_title_widget(headerBar_, GTK_WIDGET(windowTitle_));
    gtk_window_set_titlebar(GTK_WINDOW(gobj()), GTK_WIDGET(headerBar_));
    setWindowTitle("", "");
    gtk_box_append(box_.gobj(), GTK_WIDGET(tabBar_));
    gtk_box_append(box_.gobj(), GTK_WIDGET(tabView_));
    set_child(box_);
    setAccessibleName(GTK_WIDGET(tabBar_), "Tab Bar");
    setAccessibleName(GTK_WIDGET(tabView_), "Tab Pages");
    closePageConnection_ = ui::SignalConnection::connect<gboolean(AdwTabView*, AdwTabPage*)>(
        tabView_, "close-page", [this](AdwTabView* view, AdwTabPage* page) { return handleClosePage(view, page); });
    pageDetachedConnection_ = ui::SignalConnection::connect<void(AdwTabView*, AdwTabPage*, int)>(
        tabView_, "page-detached", [this](AdwTabView* view, AdwTabPage*, int) { handlePageDetached(view); });
    selectedPageConnection_ = ui::SignalConnection::connect<void(AdwTabView*, GParamSpec*)>(
        tabView_, "notify::selected-page", [this](AdwTabView*, GParamSpec*) {
            // The tabs take their new look after this.
            Glib::signal_idle().connect(sigc::mem_fun(*this, &BrowserTabGroupWindow::nameTabs));
        });
    tabBarRevealConnection_ =
        Glib::PropertyProxy_ReadOnly<bool>(Glib::wrap(GTK_WIDGET(tabBar_)), "tabs-revealed").signal_changed().connect([this] {
            if (onTabBarVisibilityChanged) {
                onTabBarVisibilityChanged();
            }
        });
    signal_close_request().connect(sigc::mem_fun(*this, &BrowserTabGroupWindow::handleCloseRequest), false);
}

BrowserTabGroupWindow::~BrowserTabGroupWindow() {
    closePageConnection_.disconnect();
    pageDetachedConnection_.disconnect();
    selectedPageConnection_.disconnect();
    // The tab bar goes after this object; its last changes reach no one.
    tabBarRevealConnection_.disconnect();
}

int BrowserTabGroupWindow::pageCount() const { return adw_tab_view_get_n_pages(tabView_); }

bool BrowserTabGroupWindow::tabBarIsVisible() const { return adw_tab_bar_get_tabs_revealed(tabBar_); }

void BrowserTabGroupWindow::setWindowTitle(const std::string& title, const std::string& subtitle) {
    set_title(title);
    adw_window_title_set_title(windowTitle_, title.c_str());
    adw_window_title_set_subtitle(windowTitle_, subtitle.c_str());
    // An empty title label would be read by its type name.
    gtk_accessible_update_state(GTK_ACCESSIBLE(windowTitle_), GTK_ACCESSIBLE_STATE_HIDDEN, title.empty(), -1);
    const std::string name = subtitle.empty() || subtitle == title ? title : title + " — " + subtitle;
    gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

std::string BrowserTabGroupWindow::windowSubtitle() const {
    const char* subtitle = adw_window_title_get_subtitle(windowTitle_);
    return subtitle ? subtitle : "";
}

AdwTabPage* BrowserTabGroupWindow::appendPage(Gtk::Widget& child, const std::string& title) {
    AdwTabPage* page = adw_tab_view_append(tabView_, child.gobj());
    adw_tab_page_set_title(page, title.c_str());
    adw_tab_view_set_selected_page(tabView_, page);
    nameContentPanel(page);
    ui::connectForObjectLifetime<void(AdwTabPage*, GParamSpec*)>(
        page, "notify::title", [](AdwTabPage* titled, GParamSpec*) { nameContentPanel(titled); });
    // The tab bar makes the new tab's parts after this.
    Glib::signal_idle().connect(sigc::mem_fun(*this, &BrowserTabGroupWindow::nameTabs));
    return page;
}

bool BrowserTabGroupWindow::nameTabs() {
    int tabBoxes = 0;
    nameTabBarParts(GTK_WIDGET(tabBar_), tabBoxes);
    for (int index = 0; index < adw_tab_view_get_n_pages(tabView_); index++) {
        nameContentPanel(
            adw_tab_view_get_nth_page(tabView_, index)); // pages that came from another window too
    }
    return false; // once
}

void BrowserTabGroupWindow::closePage(AdwTabPage* page) { adw_tab_view_close_page(tabView_, page); }

void BrowserTabGroupWindow::toggleTabOverview() {
    AdwTabPage* selected = adw_tab_view_get_selected_page(tabView_);
    if (selected && onToggleTabOverview) {
        onToggleTabOverview(selected);
    }
}

gboolean BrowserTabGroupWindow::handleClosePage(AdwTabView* view, AdwTabPage* page) {
    if (onPageClosing) {
        onPageClosing(page);
    }
    adw_tab_view_close_page_finish(view, page, TRUE);
    // The keyboard was in the tab that closed (its window let go of the focus
    // there): it goes on in the tab shown now.
    AdwTabPage* shown = adw_tab_view_get_selected_page(view);
    if (!closingAll_ && shown && !get_focus() && onFocusLeftWithClosedPage) {
        onFocusLeftWithClosedPage(shown);
    }
    return GDK_EVENT_STOP;
}

void BrowserTabGroupWindow::handlePageDetached(AdwTabView* view) {
    if (adw_tab_view_get_n_pages(view) == 0 && !closingAll_) {
        close();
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
