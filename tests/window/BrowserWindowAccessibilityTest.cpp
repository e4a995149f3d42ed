// What a screen reader meets in a browser window: the tab group with its tab
// bar, each tab's toolbar and the start page (with a repository that could not
// be loaded), read from the accessibility tree as a screen reader reads it.

#include "tests/session/ScriptedKestroSSH.h"
#include "tests/support/AccessibilityTree.h"
#include "tests/support/PrivateAccessibilityBus.h"
#include "tests/window/GtkTestSupport.h"

#include "app/startpage/StartPageView.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserTabPageView.h"

#include <adwaita.h>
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
    std::vector<std::string> tabTitles() override { return {"Start Page", "Start Page"}; }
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
    window.set_title("devbox.example.test");
    std::vector<std::unique_ptr<BrowserTabPageView>> tabs;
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
        tabs.push_back(std::make_unique<BrowserTabPageView>(host, std::move(content)));
        window.appendPage(*tabs.back(), "Start Page");
    }
    window.present();
    ASSERT_TRUE(waitFor([&] { return window.get_mapped(); }));
    waitFor([] { return false; }, 300ms);
    saveSnapshot(window, "browser-window-accessible");

    const auto tree = AccessibilityTree::ofThisProcess();
    EXPECT_EQ(AccessibilityTree::problems(tree), std::vector<std::string>{}) << AccessibilityTree::dump(tree);
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const AccessibleNode& node) {
        return node.name == "This repository could not be loaded: The server answered with HTTP status 404";
    })) << AccessibilityTree::dump(tree);

    window.close(); // closes the tabs first, then the window goes
    tabs.clear();
    host.session->tearDown(true);
}
