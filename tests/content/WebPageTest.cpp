// A tab's web page under Xvfb against a real HTTP server on loopback: what it
// reports of a load from start to finish, a failed load, a load stopped at its
// time limit, the navigation decisions its owner takes, and scripts.

#include "app/content/WebPage.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackHttpServer.h"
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
    // Nobody listens: the load fails before it commits.
    page->load(*URL::parse("http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/"));
    ASSERT_TRUE(waitFor([&] { return ended(); }, 30s));
    idleFor(50ms); // WebKit's own "finished" after a failure comes right after it
    EXPECT_TRUE(reports.has("failed"));
    EXPECT_FALSE(reports.has("finished"));
    EXPECT_TRUE(reports.failedProvisional);
    EXPECT_FALSE(reports.failedTimedOut);

    // A server that never answers: the time limit stops the load, reported as timed out.
    SilentServer silent;
    reports = {};
    page->load(*URL::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    page->armLoadTimeout(300ms);
    ASSERT_TRUE(waitFor([&] { return ended(); }, 30s));
    idleFor(50ms);
    EXPECT_TRUE(reports.has("failed"));
    EXPECT_FALSE(reports.has("finished"));
    EXPECT_TRUE(reports.failedTimedOut);
    EXPECT_FALSE(page->isLoading());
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

} // namespace
