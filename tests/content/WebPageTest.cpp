// A tab's web page under Xvfb against a real HTTP server on loopback: what it
// reports of a load from start to finish, a failed load, a load stopped at its
// time limit, the navigation decisions its owner takes, and scripts.

#include "app/content/WebPage.h"
#include "app/content/BrowserContentView.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RefusingLoopbackPort.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/window/GtkTestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// Everything the page reported, in order.
struct Reports {
    std::vector<std::string> events;
    std::vector<URL> urls;
    std::vector<std::optional<double>> progress;
    int historyChanges = 0;
    bool failedProvisional = false;
    bool failedTimedOut = false;
    bool has(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

// A TCP listener that takes connections into its backlog and never answers.
class SilentServer {
public:
    SilentServer() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(socket_, 16);
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(socket_); }
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

class WebPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initGtk(); }

    WebPageTest() {
        std::ofstream(site.path() + "/index.html")
            << "<html><head><title>First page</title></head><body><a id=next href=\"two.html\">next</a></body></html>";
        std::ofstream(site.path() + "/two.html") << "<html><head><title>Second page</title></head><body>two</body></html>";
        network = ui::ObjectPtr<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
        page = std::make_unique<WebPage>(nullptr, network.get());
        window.set_default_size(800, 500);
        window.set_child(page->widget());
        window.present();
        page->onLoadStarted = [this] { reports.events.push_back("started"); };
        page->onCommitted = [this] { reports.events.push_back("committed"); };
        page->onFinished = [this] { reports.events.push_back("finished"); };
        page->onFailed = [this](const GError*, bool provisional, bool timedOut) {
            reports.events.push_back("failed");
            reports.failedProvisional = provisional;
            reports.failedTimedOut = timedOut;
        };
        page->onTitleChanged = [this] { reports.events.push_back(std::string("title ") + (page->title() ? page->title() : "")); };
        page->onURLChanged = [this](const URL& url) { reports.urls.push_back(url); };
        page->onProgress = [this](std::optional<double> progress) { reports.progress.push_back(progress); };
        page->onHistoryChanged = [this] { ++reports.historyChanges; };
    }
    ~WebPageTest() override { window.unset_child(); }

    bool ended() { return reports.has("finished") || reports.has("failed"); }

    TemporaryDirectory site{"wendar-web-page-"};
    LoopbackHttpServer server{site.path()};
    ui::ObjectPtr<WebKitNetworkSession> network;
    Gtk::Window window;
    std::unique_ptr<WebPage> page;
    Reports reports;
};

TEST_F(WebPageTest, ALoadIsReportedFromStartToFinish) {
    const URL address = *URL::parse(server.url("index.html"));
    page->load(address);
    ASSERT_TRUE(waitFor([&] { return ended(); }, 30s));
    ASSERT_TRUE(reports.has("finished")) << "the page loads";
    // Started, committed and finished in that order; the title may come before or after "finished".
    std::vector<std::string> load;
    for (const auto& event : reports.events) {
        if (!event.starts_with("title")) {
            load.push_back(event);
        }
    }
    EXPECT_EQ(load, (std::vector<std::string>{"started", "committed", "finished"}));
    EXPECT_TRUE(waitFor([&] { return reports.has("title First page"); }, 30s));
    EXPECT_STREQ(page->title(), "First page");
    ASSERT_FALSE(reports.urls.empty());
    EXPECT_EQ(reports.urls.back().absoluteString(), address.absoluteString());
    EXPECT_EQ(page->url()->absoluteString(), address.absoluteString());
    ASSERT_FALSE(reports.progress.empty());
    EXPECT_TRUE(!reports.progress.back() || *reports.progress.back() == 1.0)
        << "progress ends complete, or with none once the view stops loading";
    EXPECT_GE(reports.historyChanges, 1);
    EXPECT_FALSE(page->isLoading());

    // Scripts: a string result, and none for anything else.
    std::optional<std::optional<std::string>> title, number;
    page->evaluateScript("document.title", [&](std::optional<std::string> result) { title = result; });
    page->evaluateScript("1 + 2", [&](std::optional<std::string> result) { number = result; });
    ASSERT_TRUE(waitFor([&] { return title && number; }, 30s));
    EXPECT_EQ(*title, std::optional<std::string>("First page"));
    EXPECT_EQ(*number, std::nullopt);
    saveWebViewSnapshot(page->view(), "web-page-first");
}

TEST_F(WebPageTest, FailedAndTimedOutLoadsAreFailuresAndNeverFinish) {
    // The connection is refused: the load fails before it commits.
    const RefusingLoopbackPort closedPort;
    page->load(*URL::parse("http://127.0.0.1:" + std::to_string(closedPort.port()) + "/"));
    ASSERT_TRUE(waitFor([&] { return ended(); }, 30s));
    idleFor(50ms); // WebKit's own "finished" after a failure comes right after it
    EXPECT_TRUE(reports.has("failed"));
    EXPECT_FALSE(reports.has("finished"));
    EXPECT_TRUE(reports.failedProvisional);
    EXPECT_FALSE(reports.failedTimedOut);

    // A server that never answers: the time limit stops the load, reported once as timed out, and
    // the load has ended for the page however long WebKit takes to end it. A limit of nothing stops
    // it before WebKit has begun it (which then never ends it); on a busy machine WebKit may begin
    // the load only after the stop, and end it after the test has looked.
    SilentServer silent;
    for (const std::chrono::milliseconds limit : {0ms, 300ms}) {
        SCOPED_TRACE(std::to_string(limit.count()) + " ms");
        reports = {};
        page->load(*URL::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
        page->armLoadTimeout(limit);
        ASSERT_TRUE(waitFor([&] { return ended(); }, 30s));
        idleFor(50ms);
        const auto failure = std::find(reports.events.begin(), reports.events.end(), "failed");
        EXPECT_EQ(std::vector<std::string>(failure, reports.events.end()), std::vector<std::string>{"failed"})
            << "nothing is reported after the failure";
        EXPECT_TRUE(reports.failedTimedOut);
        EXPECT_FALSE(page->isLoading());
    }
    EXPECT_FALSE(WebPage::isCancellationError(nullptr));
}

TEST_F(WebPageTest, TheOwnersNavigationDecisionHoldsAndNothingReachesItOnceThePageWent) {
    int decisions = 0;
    page->onDecidePolicy = [&](WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return false;
        }
        ++decisions;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri.ends_with("two.html")) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        return false;
    };
    page->load(*URL::parse(server.url("index.html")));
    ASSERT_TRUE(waitFor([&] { return reports.has("finished"); }, 30s));
    EXPECT_EQ(decisions, 1);

    // A navigation to the second page: the owner turns it down and the first page stays.
    reports = {};
    page->load(*URL::parse(server.url("two.html")));
    ASSERT_TRUE(waitFor([&] { return decisions == 2; }, 30s));
    idleFor(200ms);
    EXPECT_STREQ(page->title(), "First page");
    EXPECT_FALSE(reports.has("committed"));

    // A script whose page goes before it answers tells nobody.
    bool answered = false;
    page->evaluateScript("document.title", [&](std::optional<std::string>) { answered = true; });
    window.unset_child();
    page.reset();
    idleFor(200ms);
    EXPECT_FALSE(answered);
}

// The two icon scripts that run in every finished page, in a real page: the
// tab's icon is the first "shortcut icon", else the first other icon link, else
// /favicon.ico; the port history's touch icon is the largest declared one, a
// precomposed one winning a tie and the earlier link a remaining tie.
TEST_F(WebPageTest, TheIconScriptsRankAPagesIconLinks) {
    struct Case {
        const char* name;
        std::string links;                    // the head's link elements
        std::string favicon;                  // path of the tab's icon
        std::optional<std::string> touchIcon; // path of the touch icon; none: null
    };
    const Case cases[] = {
        {"shortcut icon before an earlier icon",
         R"(<link rel="icon" href="/plain.png"><link rel="shortcut icon" href="/shortcut.ico">)",
         "/shortcut.ico", std::nullopt},
        {"the first of two shortcut icons",
         R"(<link rel="Shortcut Icon" href="/first.ico"><link rel="shortcut icon" href="/second.ico">)",
         "/first.ico", std::nullopt},
        {"a link without href is passed over",
         R"(<link rel="shortcut icon" href=""><link rel="icon" href="/plain.png">)", "/plain.png",
         std::nullopt},
        {"no icon links", R"(<link rel="stylesheet" href="/style.css">)", "/favicon.ico", std::nullopt},
        {"only a touch icon", R"(<link rel="apple-touch-icon" href="/touch.png">)", "/touch.png",
         "/touch.png"},
        {"the larger size wins",
         R"(<link rel="apple-touch-icon" sizes="120x120" href="/t120.png">)"
         R"(<link rel="apple-touch-icon" sizes="180x180" href="/t180.png">)"
         R"(<link rel="apple-touch-icon" sizes="152x152" href="/t152.png">)",
         "/t120.png", "/t180.png"},
        {"precomposed wins a tie",
         R"(<link rel="apple-touch-icon" sizes="180x180" href="/plain180.png">)"
         R"(<link rel="apple-touch-icon-precomposed" sizes="180x180" href="/pre180.png">)",
         "/plain180.png", "/pre180.png"},
        {"a larger plain icon beats a precomposed one",
         R"(<link rel="apple-touch-icon-precomposed" sizes="120x120" href="/pre120.png">)"
         R"(<link rel="apple-touch-icon" sizes="152x152" href="/plain152.png">)",
         "/pre120.png", "/plain152.png"},
        {"the earlier of two equal ones",
         R"(<link rel="apple-touch-icon" sizes="76x76" href="/first76.png">)"
         R"(<link rel="apple-touch-icon" sizes="76x76" href="/second76.png">)",
         "/first76.png", "/first76.png"},
        {"a size that is no number counts as 0",
         R"(<link rel="apple-touch-icon" sizes="any" href="/any.png">)"
         R"(<link rel="apple-touch-icon" href="/none.png">)"
         R"(<link rel="apple-touch-icon" sizes="57x57" href="/t57.png">)",
         "/any.png", "/t57.png"},
        {"only the first of several sizes counts",
         R"(<link rel="apple-touch-icon" sizes="60x60 240x240" href="/t60.png">)"
         R"(<link rel="apple-touch-icon" sizes="120x120,30x30" href="/t120.png">)",
         "/t60.png", "/t120.png"},
    };
    // One real page; each row gives it the row's head.
    page->load(*URL::parse(server.url("index.html")));
    ASSERT_TRUE(waitFor([&] { return ended(); }, 30s));
    ASSERT_TRUE(reports.has("finished"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool replaced = false;
        page->evaluateScript(("document.head.innerHTML = '<title>Icons</title>" + c.links + "'").c_str(),
                             [&](std::optional<std::string>) { replaced = true; });
        ASSERT_TRUE(waitFor([&] { return replaced; }, 30s));
        std::optional<std::optional<std::string>> favicon, touchIcon;
        page->evaluateScript(BrowserContentView::faviconScript,
                             [&](std::optional<std::string> result) { favicon = result; });
        page->evaluateScript(BrowserContentView::touchIconScript,
                             [&](std::optional<std::string> result) { touchIcon = result; });
        ASSERT_TRUE(waitFor([&] { return favicon && touchIcon; }, 30s));
        const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(*favicon, std::optional<std::string>(origin + c.favicon));
        EXPECT_EQ(*touchIcon, c.touchIcon ? std::optional<std::string>(origin + *c.touchIcon) : std::nullopt);
    }
}

} // namespace
