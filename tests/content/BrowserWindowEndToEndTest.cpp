// The browser window as a user meets it in the real application: the services
// on a private bus, the real KestroSSH, a throwaway sshd on loopback and a
// display of the program's own (so that the key window stays ours). Keys and
// menu commands go through the application's own accelerators and actions; the
// tests hold no reference to a tab that the user's road would not hold.

#include "tests/content/AppEndToEnd.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RefusingLoopbackPort.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/window/GtkTestSupport.h"

#include "app/content/BrowserContentView.h"
#include "app/shell/AppDelegate.h"
#include "app/startpage/StartPageView.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserWindowController.h"
#include "app/window/DesktopActions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;

namespace {

std::vector<GtkWidget*> descendants(GtkWidget* root, const std::function<bool(GtkWidget*)>& wanted) {
    std::vector<GtkWidget*> found;
    if (wanted(root)) {
        found.push_back(root);
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        auto more = descendants(child, wanted);
        found.insert(found.end(), more.begin(), more.end());
    }
    return found;
}

// The close button that the tab bar draws on the page's tab.
GtkWidget* closeButtonOfTab(BrowserTabGroupWindow& group, AdwTabPage* page) {
    for (GtkWidget* button : descendants(GTK_WIDGET(group.gobj()), [](GtkWidget* widget) {
             return GTK_IS_BUTTON(widget) && gtk_widget_has_css_class(widget, "tab-close-button");
         })) {
        for (GtkWidget* tab = button; tab; tab = gtk_widget_get_parent(tab)) {
            if (std::string(G_OBJECT_TYPE_NAME(tab)) == "AdwTab") {
                AdwTabPage* shown = nullptr;
                g_object_get(tab, "page", &shown, nullptr);
                if (shown) {
                    g_object_unref(shown);
                }
                if (shown == page && gtk_widget_get_mapped(button)) {
                    return button;
                }
                break;
            }
        }
    }
    return nullptr;
}

// The name a screen reader speaks for the widget. (GTK's check answers with the
// value it holds when it differs from the one asked about.)
std::string accessibleLabel(Gtk::Widget& widget) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_STRING);
    g_value_set_string(&value, "\x01 no such name");
    char* problem = gtk_test_accessible_check_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                       &value);
    g_value_unset(&value);
    std::string text = problem ? problem : "";
    g_free(problem);
    return text;
}

// Puts two saved snapshots next to each other in one picture, as the two
// windows would stand on a desk.
void saveSideBySide(const std::string& leftPath, const std::string& rightPath, const std::string& name) {
    if (leftPath.empty() || rightPath.empty()) {
        return; // the missing picture has failed the test already
    }
    auto left = Gdk::Texture::create_from_filename(leftPath);
    auto right = Gdk::Texture::create_from_filename(rightPath);
    constexpr int gap = 16;
    const int width = left->get_width() + gap + right->get_width();
    const int height = std::max(left->get_height(), right->get_height());
    std::vector<guint8> pixels(size_t(width) * height * 4, 0xff);
    int x = 0;
    for (const auto& texture : {left, right}) {
        const int stride = texture->get_width() * 4;
        std::vector<guint8> own(size_t(stride) * texture->get_height());
        texture->download(own.data(), stride);
        for (int row = 0; row < texture->get_height(); ++row) {
            std::copy_n(own.data() + size_t(row) * stride, stride, pixels.data() + (size_t(row) * width + x) * 4);
        }
        x += texture->get_width() + gap;
    }
    auto bytes = Glib::Bytes::create(pixels.data(), pixels.size());
    auto combined = Gdk::MemoryTexture::create(width, height, Gdk::MemoryTexture::Format::B8G8R8A8_PREMULTIPLIED,
                                               bytes, size_t(width) * 4);
    const std::filesystem::path folder = std::filesystem::path(leftPath).parent_path();
    EXPECT_TRUE(combined->save_to_png((folder / (name + ".png")).string()));
}

// Chooses an item of a menu of the window's menu bar as a click does: the
// menu's title opens its popover, the item's button is clicked. The popover is
// saved as a snapshot under the name given.
void chooseMenuItem(Gtk::Window& window, const std::string& menu, const std::string& item,
                    const std::string& snapshotName) {
    auto labelled = [](GtkWidget* widget, const std::string& text) {
        return !descendants(widget, [&](GtkWidget* child) {
                    return GTK_IS_LABEL(child) && gtk_label_get_text(GTK_LABEL(child)) == text;
                }).empty();
    };
    auto bars =
        descendants(GTK_WIDGET(window.gobj()), [](GtkWidget* w) { return GTK_IS_POPOVER_MENU_BAR(w); });
    ASSERT_EQ(bars.size(), 1u) << "the window shows one menu bar";
    GtkWidget* title = nullptr;
    for (GtkWidget* child = gtk_widget_get_first_child(bars[0]); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (labelled(child, menu)) {
            title = child;
        }
    }
    ASSERT_NE(title, nullptr) << menu;
    auto popovers = descendants(title, [](GtkWidget* w) { return GTK_IS_POPOVER(w); });
    ASSERT_EQ(popovers.size(), 1u);
    g_signal_emit_by_name(title, "activate");
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(popovers[0]); }));
    auto buttons = descendants(popovers[0], [&](GtkWidget* w) {
        return std::string(G_OBJECT_TYPE_NAME(w)) == "GtkModelButton" && gtk_widget_get_mapped(w) &&
               labelled(w, item);
    });
    ASSERT_EQ(buttons.size(), 1u) << item;
    saveSnapshot(popovers[0], snapshotName);
    g_signal_emit_by_name(buttons[0], "clicked");
}

class BrowserWindowEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A display of our own: no other program takes the key window away.
        display = new XvfbDisplay();
        app = new AppEndToEnd("dev.zorvane.WendarWindowTest");
        shell = &app->shell();
    }

    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
        shell = nullptr;
    }

    void TearDown() override {
        for (auto& controller : std::vector(shell->browserWindowControllers)) {
            controller->close();
        }
        waitFor([] { return shell->browserWindowControllers.empty(); }, 10s);
    }

    // A logged-in session of a new saved server and its first window. The
    // returned tab is held by the shell only.
    static std::weak_ptr<BrowserWindowController> openServerWindow(std::optional<std::string> displayName = {}) {
        SavedServer server = world->savedServer(Method::keyFile, "~/.ssh/" + world->plainKeyName());
        server.displayName = displayName;
        return app->openServerWindow(server);
    }

    // Makes the window the application's key window, as a click on it does.
    static bool makeKey(Gtk::Window& window) {
        window.present();
        return waitFor([&] { return shell->application()->get_active_window() == &window; }, 10s);
    }

    // The key, as the keyboard sends it to the key window's focus.
    static void press(Gtk::Window& window, guint keyval, Gdk::ModifierType modifiers) {
        Gtk::Widget* focus = window.get_focus();
        pressKey(focus ? *focus : static_cast<Gtk::Widget&>(window), keyval, modifiers);
    }

    static std::shared_ptr<BrowserWindowController> tabOf(AdwTabPage* page) {
        for (const auto& controller : shell->browserWindowControllers) {
            if (controller->tabPage() == page) {
                return controller;
            }
        }
        return nullptr;
    }

    static std::vector<std::shared_ptr<BrowserWindowController>> tabsInOrder(BrowserTabGroupWindow& group) {
        std::vector<std::shared_ptr<BrowserWindowController>> tabs;
        for (int i = 0; i < group.pageCount(); ++i) {
            tabs.push_back(tabOf(adw_tab_view_get_nth_page(group.tabView(), i)));
        }
        return tabs;
    }

    static inline XvfbDisplay* display = nullptr;
    static inline AppEndToEnd* app = nullptr;
    static inline AppDelegate* shell = nullptr;
};

} // namespace

// Two servers side by side: each window names its server in the title bar and
// to a screen reader, the server's display name first, else its host.
TEST_F(BrowserWindowEndToEndTest, EachWindowCarriesItsServersNameAndDestination) {
    auto named = openServerWindow("Build box").lock();
    auto plain = openServerWindow().lock();
    ASSERT_TRUE(named && plain);
    BrowserTabGroupWindow& first = *named->tabGroup();
    BrowserTabGroupWindow& second = *plain->tabGroup();
    ASSERT_NE(&first, &second);

    const std::string destination = named->session->displayDestination();
    EXPECT_FALSE(destination.empty());
    EXPECT_EQ(std::string(first.get_title()), "Build box");
    EXPECT_EQ(first.windowSubtitle(), destination);
    EXPECT_EQ(accessibleLabel(first), "Build box — " + destination);

    // Without a display name: the host name that the login resolved.
    ASSERT_TRUE(plain->session->hostname());
    EXPECT_EQ(std::string(second.get_title()), *plain->session->hostname());
    EXPECT_EQ(second.windowSubtitle(), plain->session->displayDestination());
    EXPECT_EQ(accessibleLabel(second), *plain->session->hostname() + " — " + plain->session->displayDestination());

    // A second tab keeps its window's name.
    named->openNewWindow(false, true, std::nullopt);
    EXPECT_EQ(std::string(first.get_title()), "Build box");
    const std::string left = saveSnapshot(first, "window-server-named");
    const std::string right = saveSnapshot(second, "window-server-plain");
    saveSideBySide(left, right, "window-two-servers-side-by-side");
}

// New tabs go to the end of the tab bar; the tab bar shows only with two tabs
// or more, and the address field shows the page title exactly while it is hidden.
TEST_F(BrowserWindowEndToEndTest, NewTabsGoToTheEndAndTheAddressFieldFollowsTheTabBar) {
    auto weakFirst = openServerWindow();
    auto first = weakFirst.lock();
    BrowserTabGroupWindow& group = *first->tabGroup();
    ASSERT_TRUE(makeKey(group));
    waitFor([&] { return !group.tabBarIsVisible(); }, 5s);
    EXPECT_FALSE(group.tabBarIsVisible());
    EXPECT_EQ(first->tabPageView().addressBar().displayMode(), AddressBarView::DisplayMode::title);

    // Ctrl+T twice, then the first tab selected and Ctrl+T again: the new tab is the last.
    press(group, GDK_KEY_t, Gdk::ModifierType::CONTROL_MASK);
    ASSERT_TRUE(waitFor([&] { return group.pageCount() == 2; }));
    press(group, GDK_KEY_t, Gdk::ModifierType::CONTROL_MASK);
    ASSERT_TRUE(waitFor([&] { return group.pageCount() == 3; }));
    adw_tab_view_set_selected_page(group.tabView(), first->tabPage());
    press(group, GDK_KEY_t, Gdk::ModifierType::CONTROL_MASK);
    ASSERT_TRUE(waitFor([&] { return group.pageCount() == 4; }));
    auto tabs = tabsInOrder(group);
    EXPECT_EQ(tabs.front(), first);
    EXPECT_EQ(tabs.back()->tabPage(), adw_tab_view_get_selected_page(group.tabView()));
    EXPECT_EQ(tabs.back(), shell->browserWindowControllers.back());
    // A tab opened by the keyboard edits its address at once.
    EXPECT_TRUE(waitFor([&] { return tabs.back()->tabPageView().addressBar().isEditing(); }));

    // With the tab bar on screen every tab shows its location.
    ASSERT_TRUE(waitFor([&] { return group.tabBarIsVisible(); }));
    for (const auto& tab : tabs) {
        EXPECT_EQ(tab->tabPageView().addressBar().displayMode(), AddressBarView::DisplayMode::location);
    }
    saveSnapshot(group, "window-four-tabs");

    // A tab that a page opens (a Ctrl+click on a link) does not edit its address.
    auto opened = first->openNewWindow(false, true, std::nullopt);
    idleFor(500ms);
    EXPECT_FALSE(opened->tabPageView().addressBar().isEditing());
    EXPECT_EQ(tabsInOrder(group).back(), opened);

    // A window asked for without a tab joins the session's window at the end
    // too (one window per session), whatever size was asked for.
    const int widthBefore = group.get_width();
    auto window = first->openNewWindow(false, false, std::pair(900, 640));
    EXPECT_EQ(window->tabGroup(), &group);
    EXPECT_EQ(tabsInOrder(group).back(), window);
    idleFor(100ms);
    EXPECT_EQ(group.get_width(), widthBefore);
    window.reset();
    opened.reset();
    tabs.clear();

    // Back to one tab: the bar goes and the address field shows the title again.
    for (auto& tab : tabsInOrder(group)) {
        if (tab != first) {
            tab->close();
        }
    }
    tabs.clear();
    ASSERT_TRUE(waitFor([&] { return !group.tabBarIsVisible(); }));
    EXPECT_EQ(first->tabPageView().addressBar().displayMode(), AddressBarView::DisplayMode::title);
}

// Window > Show All Tabs and Ctrl+Shift+\ open the tab overview of the key
// window's selected tab and close it again.
TEST_F(BrowserWindowEndToEndTest, ShowAllTabsOpensTheTabOverviewFromTheMenuAndTheKeyboard) {
    auto first = openServerWindow().lock();
    BrowserTabGroupWindow& group = *first->tabGroup();
    auto second = first->openNewWindow(false, true, std::nullopt);
    ASSERT_TRUE(makeKey(group));
    Gtk::Popover& overview = second->tabPageView().tabOverviewPopover();

    ASSERT_TRUE(waitFor([&] { return group.tabBarIsVisible(); }));

    shell->application()->activate_action("showAllTabs");
    ASSERT_TRUE(waitFor([&] { return overview.get_mapped(); }));
    saveSnapshot(group, "window-show-all-tabs");
    saveSnapshot(overview, "window-show-all-tabs-overview");
    std::vector<std::string> rows;
    for (auto* row = overview.get_child()->get_first_child(); row; row = row->get_next_sibling()) {
        rows.push_back(dynamic_cast<Gtk::Button*>(row)->get_label());
    }
    EXPECT_EQ(rows.size(), 2u);
    shell->application()->activate_action("showAllTabs");
    ASSERT_TRUE(waitFor([&] { return !overview.get_visible(); }));

    // The real keys on a US keyboard: Shift turns the backslash key into "bar".
    typeOnKeyboard(group, "ctrl+shift+backslash");
    ASSERT_TRUE(waitFor([&] { return overview.get_mapped(); })) << "the keys did not open the overview";
    saveSnapshot(overview, "window-show-all-tabs-by-keyboard");
    shell->application()->activate_action("showAllTabs");
    ASSERT_TRUE(waitFor([&] { return !overview.get_visible(); }));

    press(group, GDK_KEY_backslash, Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::SHIFT_MASK);
    ASSERT_TRUE(waitFor([&] { return overview.get_mapped(); }));
    // A row selects its tab.
    click(*overview.get_child()->get_first_child());
    EXPECT_TRUE(waitFor([&] { return adw_tab_view_get_selected_page(group.tabView()) == first->tabPage(); }));
    EXPECT_FALSE(second->tabPageView().tabOverviewPopover().get_visible());
    // A moment later the window holds no focus (it was in the closed popover of
    // the hidden tab). The chosen tab opens its own overview then without a GTK
    // critical (which ends this program), and a row of it goes back.
    Gtk::Popover& firstOverview = first->tabPageView().tabOverviewPopover();
    idleFor(300ms);
    shell->application()->activate_action("showAllTabs");
    ASSERT_TRUE(waitFor([&] { return firstOverview.get_mapped(); })) << "the first tab's overview did not open";
    saveSnapshot(firstOverview, "window-show-all-tabs-after-a-row");
    click(*firstOverview.get_child()->get_last_child());
    EXPECT_TRUE(waitFor([&] { return adw_tab_view_get_selected_page(group.tabView()) == second->tabPage(); }));
    EXPECT_FALSE(firstOverview.get_visible());
    // The popover's own work after it closed runs before the window closes, as
    // it does for a user, who cannot close the window within the same turn.
    idleFor(300ms);
}

// Close Tab (Ctrl+W), the tab's own close button and Close Window (Ctrl+Shift+W),
// with the shell as the only holder of each tab: every tab, its content view
// and its web view go, and the last one ends the session with its log line.
TEST_F(BrowserWindowEndToEndTest, TabsCloseByTheirButtonAndCtrlWAndTheWindowByCtrlShiftW) {
    std::weak_ptr<BrowserWindowController> first = openServerWindow();
    BrowserTabGroupWindow* group = first.lock()->tabGroup();
    std::shared_ptr<BrowserSession> session = first.lock()->session;
    std::weak_ptr<BrowserWindowController> second = first.lock()->openNewWindow(false, true, std::nullopt);
    ASSERT_TRUE(makeKey(*group));
    // The second tab shows a web page (the server is this machine).
    TemporaryDirectory site;
    {
        std::ofstream page(site.path() + "/index.html");
        page << "<html><head><title>Served page</title></head><body><h1>Served</h1></body></html>";
    }
    LoopbackHttpServer server(site.path());
    typeIntoAddressBar(second.lock(), std::to_string(server.port()));
    ASSERT_TRUE(showsWebPage(*BrowserContentView::of(second.lock()->contentView()), "Served page"));
    std::weak_ptr<BrowserWindowController> third = first.lock()->openNewWindow(false, true, std::nullopt);
    ASSERT_TRUE(makeKey(*group));
    ASSERT_TRUE(waitFor([&] { return group->tabBarIsVisible(); }));

    // The close button of the second tab.
    GtkWidget* button = nullptr;
    ASSERT_TRUE(waitFor([&] { return (button = closeButtonOfTab(*group, second.lock()->tabPage())) != nullptr; }));
    g_signal_emit_by_name(button, "clicked");
    EXPECT_TRUE(waitFor([&] { return second.expired(); }));
    EXPECT_EQ(group->pageCount(), 2);

    // Ctrl+W closes the selected (third) tab, which has the keyboard focus in its address field.
    ASSERT_EQ(adw_tab_view_get_selected_page(group->tabView()), third.lock()->tabPage());
    press(*group, GDK_KEY_l, Gdk::ModifierType::CONTROL_MASK);
    ASSERT_TRUE(third.lock()->tabPageView().addressBar().isEditing());
    press(*group, GDK_KEY_w, Gdk::ModifierType::CONTROL_MASK);
    EXPECT_TRUE(waitFor([&] { return third.expired(); }));
    EXPECT_EQ(group->pageCount(), 1);
    // The window's focus is not left on a widget of the closed tab.
    Gtk::Widget* focus = group->get_focus();
    EXPECT_TRUE(!focus || focus->get_root() == group);
    EXPECT_NE(shell->sessions().session(session->serverID()), nullptr);

    // Ctrl+Shift+W closes the window with its last tab; the session ends.
    ASSERT_TRUE(makeKey(*group));
    testing::internal::CaptureStdout();
    press(*group, GDK_KEY_w, Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::SHIFT_MASK);
    EXPECT_TRUE(waitFor([&] { return first.expired(); }));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("BrowserWindowController: This was the last window for session " + session->serverID() +
                           ", session will disconnect"),
              std::string::npos)
        << printed;
    EXPECT_EQ(shell->sessions().session(session->serverID()), nullptr);
    EXPECT_TRUE(waitFor([&] { return shell->tabGroup(session->serverID()) == nullptr; }));
}

// File > Close Tab and Ctrl+W close the selected tab and leave the others; File >
// Close Window and Ctrl+Shift+W close the window with every tab, which ends the
// session. The shell is the only holder of each tab.
TEST_F(BrowserWindowEndToEndTest, CloseTabAndCloseWindowFromTheFileMenuAndByTheirKeys) {
    struct Case {
        std::string name;
        std::string item; // the File menu's item; "" for the key
        guint key;
        Gdk::ModifierType modifiers;
        bool wholeWindow;
    };
    const Case cases[] = {
        {"close-tab-menu", "Close Tab", 0, {}, false},
        {"close-tab-key", "", GDK_KEY_w, Gdk::ModifierType::CONTROL_MASK, false},
        {"close-window-menu", "Close Window", 0, {}, true},
        {"close-window-key", "", GDK_KEY_w, Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::SHIFT_MASK,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::weak_ptr<BrowserWindowController> first = openServerWindow();
        ASSERT_FALSE(first.expired());
        BrowserTabGroupWindow* group = first.lock()->tabGroup();
        const std::string serverID = first.lock()->session->serverID();
        std::weak_ptr<BrowserWindowController> second =
            first.lock()->openNewWindow(false, true, std::nullopt);
        std::weak_ptr<BrowserWindowController> third = first.lock()->openNewWindow(false, true, std::nullopt);
        adw_tab_view_set_selected_page(group->tabView(), second.lock()->tabPage());
        ASSERT_TRUE(makeKey(*group));
        ASSERT_TRUE(waitFor([&] { return group->tabBarIsVisible(); }));

        if (c.item.empty()) {
            press(*group, c.key, c.modifiers);
        } else {
            chooseMenuItem(*group, "File", c.item, "window-menu-" + c.name);
        }

        if (c.wholeWindow) {
            EXPECT_TRUE(waitFor([&] { return first.expired() && second.expired() && third.expired(); }));
            EXPECT_TRUE(waitFor([&] { return shell->tabGroup(serverID) == nullptr; }));
            EXPECT_EQ(shell->sessions().session(serverID), nullptr);
            continue;
        }
        EXPECT_TRUE(waitFor([&] { return second.expired(); }));
        EXPECT_FALSE(first.expired());
        EXPECT_FALSE(third.expired());
        EXPECT_EQ(group->pageCount(), 2);
        EXPECT_EQ(shell->tabGroup(serverID), group);
        EXPECT_NE(shell->sessions().session(serverID), nullptr);
        EXPECT_TRUE(group->get_visible());
        idleFor(300ms); // the menu's popover has closed
        saveSnapshot(*group, "window-after-" + c.name);
        group->close();
        ASSERT_TRUE(waitFor([&] { return shell->tabGroup(serverID) == nullptr; }));
    }
}

// A port that refuses connections, typed on the start page: the tab says the
// load failed and the start page stays on screen.
TEST_F(BrowserWindowEndToEndTest, AFailedLoadLeavesTheStartPageOnScreen) {
    auto tab = openServerWindow().lock();
    BrowserContentView& content = *BrowserContentView::of(tab->contentView());
    ASSERT_EQ(content.visiblePage(), "start");
    const RefusingLoopbackPort closedPort;
    typeIntoAddressBar(tab, std::to_string(closedPort.port()));
    ASSERT_TRUE(waitFor([&] { return content.currentPageTitle() == "Failed to Load"; }, 60s));
    EXPECT_STREQ(adw_tab_page_get_title(tab->tabPage()), "Failed to Load");
    EXPECT_TRUE(waitFor([&] { return content.webView() == nullptr; }));
    EXPECT_EQ(content.visiblePage(), "start");
    EXPECT_TRUE(content.startPage()->get_mapped());
    EXPECT_FALSE(tab->tabPageView().toolbar().backButton.get_sensitive());
    EXPECT_FALSE(tab->tabPageView().toolbar().shareButton.get_sensitive());
    saveSnapshot(*tab->tabGroup(), "window-failed-load");
}
