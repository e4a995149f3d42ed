// What a screen reader meets in a browser window: the tab group with its tab
// bar and title bar, each tab's toolbar and the start page (with a repository
// that could not be loaded), and the popovers and menus that open from them,
// read from the accessibility tree as a screen reader reads it.

#include "tests/session/ScriptedKestroSSH.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/window/GtkTestSupport.h"

#include "app/startpage/StartPageView.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserTabPageView.h"

#include <adwaita.h>
#include <functional>
#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// A tab's content that shows the start page, as a tab without a web page does.
class StartPageContent : public BrowserTabContent {
public:
    StartPageContent() { page = Gtk::make_managed<StartPageView>(); }
    Gtk::Widget& widget() override { return *page; }
    void load(const URL&) override {}
    void reload() override {}
    void goBack() override {}
    void goForward() override {}
    bool canGoBack() const override { return false; }
    bool canGoForward() const override { return false; }
    std::optional<URL> currentURL() const override { return std::nullopt; }
    std::optional<std::string> title() const override { return std::nullopt; }
    void showBackendLogsPage(const std::string&) override {}
    StartPageView* page = nullptr;
};

class TabHost : public BrowserTabPageHost {
public:
    std::shared_ptr<BrowserSession> tabSession() override { return session; }
    void openNewTab() override {}
    void setTabTitle(const std::string&) override {}
    std::vector<std::string> tabTitles() override { return {"Start Page", "Notes"}; }
    void selectTab(size_t) override {}
    std::shared_ptr<BrowserSession> session;
};

BrowserSession::AppBackendStatus backend(const std::string& id, const std::string& name) {
    return {id, name, BrowserSession::AppBackendStatus::State::stopped(), std::nullopt, std::nullopt};
}

} // namespace

TEST(BrowserWindowAccessibilityTest, EveryControlOfTheWindowSpeaksWithANameAndARole) {
    static PrivateAccessibilityBus accessibilityBus; // before the toolkit starts
    initGtk();
    useTemporaryDefaults();
    withoutServices();
    ScriptedKestroSSH peer;
    TabHost host;
    host.session = makeAttachedSession(peer, makeSavedServer("devbox.example.test", "dev"), "pw");

    BrowserTabGroupWindow window(host.session->serverID());
    window.setWindowTitle("devbox.example.test", "Notes");
    std::vector<std::unique_ptr<BrowserTabPageView>> tabs;
    std::vector<StartPageView*> pages;
    std::vector<AdwTabPage*> tabPages;
    for (int i = 0; i < 2; i++) {
        auto content = std::make_unique<StartPageContent>();
        StartPageView* page = content->page;
        page->kestroAgentState = BrowserSession::KestroAgentState::connected();
        page->forwardedPorts = {{41000, {"localhost", 3000}}};
        BrowserSession::BackendSectionModel local;
        local.title = "Your backends (Beta)";
        local.isLocal = true;
        local.canCreateNewBackend = true;
        local.backends = {backend("notes", "Notes")};
        BrowserSession::BackendSectionModel failed;
        failed.title = "https://missing.example/backends";
        failed.repositoryURL = URL::parse("https://missing.example/backends");
        failed.loadFailure = "The server answered with HTTP status 404";
        page->backendSections = {local, failed};
        page->rebuildPortRows();
        page->rebuildContent();
        pages.push_back(page);
        tabs.push_back(std::make_unique<BrowserTabPageView>(host, std::move(content)));
        tabPages.push_back(window.appendPage(*tabs.back(), host.tabTitles()[size_t(i)]));
    }
    window.present();
    ASSERT_TRUE(waitFor([&] { return window.get_mapped(); }));
    saveSnapshot(window, "browser-window-accessible");

    // The tab bar and the title bar: each tab by its title with its close
    // button inside it, the window's title and subtitle, the window buttons.
    const std::vector<std::pair<std::string, std::string>> reachable = {
        {"widget", "Tabs"},     {"widget", "Start Page"},         {"widget", "Notes"},
        {"label", "devbox.example.test"}, {"label", "Notes"},     {"button", "Minimize"},
        {"button", "Maximize"}, {"button", "Close"},              {"button", "Tab Overview"},
    };
    const std::string failedRepository =
        "This repository could not be loaded: The server answered with HTTP status 404";
    auto tree = treeOnceItShows([&](const auto& nodes) {
        return AccessibilityTree::containsAll(nodes, reachable) &&
               std::any_of(nodes.begin(), nodes.end(),
                           [&](const AccessibleNode& node) { return node.name == failedRepository; });
    });
    EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [&](const AccessibleNode& node) {
        return node.name == failedRepository;
    })) << AccessibilityTree::dump(tree);
    for (const auto& [role, name] : reachable) {
        SCOPED_TRACE(role + " '" + name + "'");
        EXPECT_LT(AccessibilityTree::find(tree, role, name), tree.size()) << AccessibilityTree::dump(tree);
    }
    for (const char* title : {"Start Page", "Notes"}) {
        SCOPED_TRACE(title);
        const auto tab = AccessibilityTree::subtree(tree, AccessibilityTree::find(tree, "widget", title));
        EXPECT_LT(AccessibilityTree::find(tab, "button", "Close Tab"), tab.size()) << AccessibilityTree::dump(tree);
    }
    // A tab's name follows its title, and so does the panel of its content;
    // the current tab is read as selected, and a tab whose page loads shows
    // its icon and a spinner.
    adw_tab_page_set_title(tabPages[1], "Renamed");
    adw_tab_page_set_loading(tabPages[1], true);
    adw_tab_page_set_icon(tabPages[0], G_ICON(g_themed_icon_new("web-browser-symbolic")));
    tree = AccessibilityTree::ofThisProcess();
    EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
    EXPECT_LT(AccessibilityTree::find(tree, "widget", "Renamed"), tree.size()) << AccessibilityTree::dump(tree);
    EXPECT_LT(AccessibilityTree::find(tree, "tab panel", "Renamed"), tree.size())
        << AccessibilityTree::dump(tree);
    for (size_t selected : {size_t(1), size_t(0)}) {
        SCOPED_TRACE("tab " + std::to_string(selected) + " is the current one");
        adw_tab_view_set_selected_page(window.tabView(), tabPages[selected]);
        const std::vector<std::string> titles = {"Start Page", "Renamed"};
        tree = treeOnceItShows([&](const auto& nodes) {
            for (size_t index = 0; index < titles.size(); index++) {
                const size_t tab = AccessibilityTree::find(nodes, "widget", titles[index]);
                if (tab == nodes.size() || nodes[tab].has("selected") != (index == selected)) {
                    return false;
                }
            }
            return true;
        });
        for (size_t index = 0; index < titles.size(); index++) {
            const size_t tab = AccessibilityTree::find(tree, "widget", titles[index]);
            ASSERT_LT(tab, tree.size()) << AccessibilityTree::dump(tree);
            EXPECT_EQ(tree[tab].has("selected"), index == selected) << AccessibilityTree::dump(tree);
        }
    }
    saveSnapshot(window, "browser-window-accessible-loading-tab");
    // The loading tab's spinner is read while it spins, and only then.
    auto spinnersIn = [&](const std::string& title) {
        const auto tab = AccessibilityTree::subtree(tree, AccessibilityTree::find(tree, "widget", title));
        return std::count_if(tab.begin(), tab.end(), [](const AccessibleNode& node) { return node.name == "Loading"; });
    };
    EXPECT_EQ(spinnersIn("Renamed"), 1) << AccessibilityTree::dump(tree);
    EXPECT_EQ(spinnersIn("Start Page"), 0) << AccessibilityTree::dump(tree);
    adw_tab_page_set_loading(tabPages[1], false);
    waitFor([] { return false; }, 300ms);
    tree = AccessibilityTree::ofThisProcess();
    EXPECT_EQ(spinnersIn("Renamed"), 0) << "the page has loaded\n" << AccessibilityTree::dump(tree);

    // A page's title with its icon in the address field (as when the tab bar is
    // hidden): the icon only decorates the title.
    tabs[0]->setPageAddresses(URL::parse("http://localhost:3000/"), BrowserSession::RemoteEndpoint{"localhost", 3000});
    auto pixels = Gdk::Pixbuf::create(Gdk::Colorspace::RGB, true, 8, 16, 16);
    pixels->fill(0x3070c0ff);
    tabs[0]->updateAddressBarLocation(*URL::parse("http://localhost:3000/"), std::string("localhost:3000"));
    tabs[0]->setTabBarVisible(false);
    tabs[0]->setAddressBarTitle("Notes Home", Gdk::Texture::create_for_pixbuf(pixels));
    tree = AccessibilityTree::ofThisProcess();
    EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
    EXPECT_LT(AccessibilityTree::find(tree, "label", "Notes Home"), tree.size()) << AccessibilityTree::dump(tree);

    // What opens from the window: the tab overview, Share, and a tile's menu,
    // each opened as its button or a right click opens it.
    tabs[0]->updateToolbarState();
    struct Opened {
        std::string screen;
        std::function<void()> open;
        std::function<Gtk::Widget*()> popover;
        std::pair<std::string, std::string> inside; // a control that the popover shows
    };
    const std::vector<Opened> openings = {
        {"tab overview", [&] { tabs[0]->toggleTabOverview(); }, [&] { return &tabs[0]->tabOverviewPopover(); },
         {"button", "Notes"}},
        {"share", [&] { tabs[0]->shareAction(); }, [&]() -> Gtk::Widget* { return tabs[0]->sharePopover(); },
         {"button", "Copy Local URL"}},
        {"backend tile menu", [&] { pages[0]->backendTileViews().back()->showMenu(); },
         [&]() -> Gtk::Widget* { return pages[0]->backendTileViews().back()->get_last_child(); },
         {"menu item", "New Backend\u2026"}},
        {"port tile menu", [&] { pages[0]->portTileViews()[0]->showMenu(); },
         [&]() -> Gtk::Widget* { return pages[0]->portTileViews()[0]->get_last_child(); }, {"menu item", "Open"}},
    };
    for (const Opened& opened : openings) {
        SCOPED_TRACE(opened.screen);
        opened.open();
        Gtk::Widget* popover = opened.popover();
        ASSERT_NE(popover, nullptr);
        ASSERT_TRUE(waitFor([&] { return popover->get_mapped(); }));
        saveSnapshot(*popover, "browser-window-accessible-" + opened.screen);
        tree = treeOnceItShows([&](const auto& nodes) {
            return AccessibilityTree::contains(nodes, opened.inside.first, opened.inside.second);
        });
        EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
        EXPECT_LT(AccessibilityTree::find(tree, opened.inside.first, opened.inside.second), tree.size())
            << AccessibilityTree::dump(tree);
        if (auto* shown = dynamic_cast<Gtk::Popover*>(popover)) {
            shown->popdown();
        }
        ASSERT_TRUE(waitFor([&] { return !popover->get_mapped(); }));
    }

    window.close(); // closes the tabs first, then the window goes
    tabs.clear();
    host.session->tearDown(true);
}
