/*
 * Tests of PortForwardNavigator, played against a scripted SSH peer: each test navigates to a URL,
 * plays the peer's side of the forward requests by answering, refusing or leaving them, and checks
 * two things. The first is what the recording window was handed: applied navigations, alerts and
 * beeps. The second is what the session kept in its port mappings and port history. The helpers
 * answer or refuse one SetupPortForward each, so a test that expects a retry calls them in the
 * order the navigator sends its requests.
 */
#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionTestSupport.h"

#include "app/window/PortForwardNavigator.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using M = KestroSSHServerMessage;
using C = KestroSSHClientMessage;
using Endpoint = BrowserSession::RemoteEndpoint;

namespace {

// Only URLs that parse are passed here: the parsed optional is dereferenced as it stands.
URL url(const char* text) { return *URL::parse(text); }

// Records what the navigation road asks of its window.
class RecordingNavigatorWindow : public PortForwardNavigatorWindow {
public:
    // Returns whatever the test set, so a test can null it to show the navigator a window without
    // a session.
    std::shared_ptr<BrowserSession> navigationSession() override { return session; }
    void beep() override { beeps++; }
    void showPortForwardingFailedAlert(const std::string& text) override { alerts.push_back(text); }
    void applyNavigation(const ForwardedNavigation& navigation) override { applied.push_back(navigation); }

    std::shared_ptr<BrowserSession> session;
    int beeps = 0;
    std::vector<std::string> alerts;
    std::vector<ForwardedNavigation> applied;
};

// The members are declared peer, window, navigator, so the navigator is destroyed before the
// window whose address it holds, and the peer goes last.
class PortForwardNavigatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryDefaults();
        withoutServices();
        // The session is attached before the navigator is built, so a test's first navigate
        // already has a session to forward through.
        window.session = makeAttachedSession(peer, makeSavedServer("nav.example.test"), "pw");
        navigator = std::make_shared<PortForwardNavigator>(&window);
    }
    void TearDown() override {
        // Detaching first keeps a forward that completes during teardown from reaching the window;
        // then the session must close its socket, and pending events are drained.
        navigator->detach();
        if (window.session) {
            EXPECT_TRUE(endSession(*window.session, peer)) << "the session kept its socket open";
        }
        runPendingEvents();
    }
    // Answers the next forward request and returns it.
    C::SetupPortForward answerForward(int32_t assigned) {
        // The reply carries the request's own id, which is how the session matches it to the
        // pending forward.
        auto request = peer.expect<C::SetupPortForward>();
        peer.send(M::SetupPortForwardSuccess{request.requestId, assigned});
        return request;
    }
    C::SetupPortForward refuseForward(const std::string& message) {
        auto request = peer.expect<C::SetupPortForward>();
        peer.send(M::SetupPortForwardError{request.requestId, message});
        return request;
    }
    bool appliedCount(size_t count) {
        // False if the window has not received count navigations within five seconds of running
        // the main queue.
        return DispatchQueue::runMainUntil([&] { return window.applied.size() >= count; }, 5s);
    }
    // Navigates and lets the session forward on the given port.
    void navigateForwarded(const char* remote, int32_t assigned) {
        navigator->navigate(url(remote), std::nullopt, std::nullopt);
        answerForward(assigned);
        // Exactly one navigation more than before the call, since the count is read before
        // navigating.
        ASSERT_TRUE(appliedCount(window.applied.size() + 1));
    }

    ScriptedKestroSSH peer;
    RecordingNavigatorWindow window;
    std::shared_ptr<PortForwardNavigator> navigator;
};

} // namespace

TEST_F(PortForwardNavigatorTest, AServerPortIsForwardedOnceAndLoadedThroughTheLocalPort) {
    testing::internal::CaptureStdout();
    // With no remembered port the request asks for local port 0; the local URL keeps path, query
    // and fragment and swaps only the port, 8080 becoming 41234.
    navigator->navigate(url("http://localhost:8080/app?x=1#top"), std::nullopt, "Port 8080");
    auto request = answerForward(41234);
    EXPECT_EQ(request.host, "localhost");
    EXPECT_EQ(request.port, 8080);
    EXPECT_EQ(request.desiredLocalPort, 0);
    ASSERT_TRUE(appliedCount(1));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("BrowserWindowController: Stored port mapping - local:41234 -> remote:localhost:8080"),
              std::string::npos)
        << out;

    const ForwardedNavigation& applied = window.applied[0];
    EXPECT_EQ(applied.remoteURL.absoluteString(), "http://localhost:8080/app?x=1#top");
    EXPECT_EQ(applied.localURL.absoluteString(), "http://localhost:41234/app?x=1#top");
    EXPECT_EQ(applied.endpoint, (Endpoint{"localhost", 8080}));
    EXPECT_EQ(applied.displayString, "Port 8080");
    EXPECT_EQ(window.session->portMappings().at(Endpoint{"localhost", 8080}), 41234);
    EXPECT_EQ(window.session->historyLocalPort(Endpoint{"localhost", 8080}), 41234);

    // The same endpoint again: no request to the SSH client, no log line.
    testing::internal::CaptureStdout();
    // The mapping already exists, so the navigation is applied from it; an empty peer.next proves
    // that no second SetupPortForward was sent.
    navigator->navigate(url("http://localhost:8080/other"), std::nullopt, std::nullopt);
    ASSERT_TRUE(appliedCount(2));
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Stored port mapping"), std::string::npos);
    EXPECT_FALSE(peer.next(100ms).has_value());
    EXPECT_EQ(window.applied[1].localURL.absoluteString(), "http://localhost:41234/other");
    EXPECT_EQ(window.beeps, 0);
}

TEST_F(PortForwardNavigatorTest, ALocalForwardPortNamesTheEndpointBehindIt) {
    navigateForwarded("http://localhost:3000/", 45000);

    // localhost or 127.0.0.1 with our local port: the endpoint behind the forward,
    // the remote URL as typed.
    for (const char* typed : {"http://localhost:45000/x", "http://127.0.0.1:45000/y"}) {
        navigator->navigate(url(typed), std::nullopt, std::nullopt);
        ASSERT_TRUE(appliedCount(window.applied.size() + 1));
        EXPECT_EQ(window.applied.back().endpoint, (Endpoint{"localhost", 3000})) << typed;
        EXPECT_EQ(window.applied.back().remoteURL.absoluteString(), typed);
        EXPECT_EQ(window.applied.back().localURL.port(), 45000);
    }
    // Another loopback address is the server's own.
    navigator->navigate(url("http://127.0.0.2:45000/"), std::nullopt, std::nullopt);
    auto request = answerForward(45001);
    EXPECT_EQ(request.host, "127.0.0.2");
    EXPECT_EQ(request.port, 45000);
    ASSERT_TRUE(appliedCount(4));
}

TEST_F(PortForwardNavigatorTest, DefaultPortsAndSchemes) {
    // https without a port means 443, and the local URL stays https; a URL with no scheme is
    // treated as http on port 80.
    navigateForwarded("https://example.test/secure", 46000);
    EXPECT_EQ(window.applied.back().endpoint, (Endpoint{"example.test", 443}));
    EXPECT_EQ(window.applied.back().localURL.absoluteString(), "https://localhost:46000/secure");

    navigateForwarded("//plain.example.test/p", 46001);
    EXPECT_EQ(window.applied.back().endpoint, (Endpoint{"plain.example.test", 80}));
    EXPECT_EQ(window.applied.back().localURL.absoluteString(), "http://localhost:46001/p");
}

TEST_F(PortForwardNavigatorTest, ATakenRememberedPortIsRetriedOnceAutomatically) {
    navigateForwarded("http://localhost:5000/", 47000);
    // Stopping the forward and acknowledging it leaves the remembered port 47000 in history, which
    // the next navigation asks for.
    window.session->stopPortForwarding(47000);
    auto stop = peer.expect<C::StopPortForward>();
    peer.send(M::StopPortForwardAck{stop.requestId});
    ASSERT_TRUE(waitFor([&] { return window.session->historyLocalPort(Endpoint{"localhost", 5000}) == 47000; }));

    testing::internal::CaptureStdout();
    navigator->navigate(url("http://localhost:5000/"), std::nullopt, std::nullopt);
    // The remembered port is asked for first; its refusal makes the navigator retry once with 0,
    // and the port it gets (47005) replaces 47000 in history without an alert.
    EXPECT_EQ(refuseForward("Address already in use").desiredLocalPort, 47000);
    EXPECT_EQ(answerForward(47005).desiredLocalPort, 0);
    ASSERT_TRUE(appliedCount(2));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("BrowserWindowController: Preferred local port 47000 unavailable, retrying with automatic "
                       "assignment"),
              std::string::npos)
        << out;
    EXPECT_TRUE(window.alerts.empty());
    EXPECT_EQ(window.applied.back().localURL.port(), 47005);
    EXPECT_EQ(window.session->historyLocalPort(Endpoint{"localhost", 5000}), 47005);
}

TEST_F(PortForwardNavigatorTest, AFailedForwardTellsTheUserAndKeepsThePage) {
    testing::internal::CaptureStdout();
    // No remembered port, so a single refusal ends the navigation: the alert names the endpoint
    // and carries the peer's message, and nothing is applied or mapped.
    navigator->navigate(url("http://localhost:8081/"), std::nullopt, std::nullopt);
    refuseForward("connect failed");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return !window.alerts.empty(); }, 5s));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to set up port forwarding: remoteError(message: \"connect failed\")"), std::string::npos) << out;
    EXPECT_EQ(window.alerts[0], "Could not reach server's localhost:8081. connect failed");
    EXPECT_TRUE(window.applied.empty());
    EXPECT_TRUE(window.session->portMappings().empty());

    // Remembered port and automatic port both refused: one alert, with the second error.
    window.alerts.clear();
    navigateForwarded("http://localhost:6000/", 48000);
    window.session->stopPortForwarding(48000);
    peer.expect<C::StopPortForward>();
    navigator->navigate(url("http://localhost:6000/"), std::nullopt, std::nullopt);
    // Both the remembered-port request and the automatic retry are refused; only the second
    // message reaches the one alert, and the earlier applied navigation stays the only one.
    refuseForward("first");
    refuseForward("second");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return !window.alerts.empty(); }, 5s));
    EXPECT_EQ(window.alerts, std::vector<std::string>{"Could not reach server's localhost:6000. second"});
    EXPECT_EQ(window.applied.size(), 1u);
}

TEST_F(PortForwardNavigatorTest, OnlyTheLatestOfOverlappingNavigationsIsApplied) {
    navigator->navigate(url("http://localhost:1111/a"), std::nullopt, std::nullopt);
    auto first = peer.expect<C::SetupPortForward>();
    navigator->navigate(url("http://localhost:2222/b"), std::nullopt, std::nullopt);
    auto second = peer.expect<C::SetupPortForward>();
    // The newer forward completes first, the older one last.
    peer.send(M::SetupPortForwardSuccess{second.requestId, 49002});
    ASSERT_TRUE(appliedCount(1));
    peer.send(M::SetupPortForwardSuccess{first.requestId, 49001});
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] { return window.session->portMappings().count(Endpoint{"localhost", 1111}) > 0; }, 5s));
    // Gives the older completion time to apply something, if it were going to.
    idleFor(100ms); // the older navigation applies nothing
    ASSERT_EQ(window.applied.size(), 1u);
    EXPECT_EQ(window.applied[0].remoteURL.absoluteString(), "http://localhost:2222/b");
    // The older navigation's forward is still recorded.
    EXPECT_EQ(window.session->portMappings().at(Endpoint{"localhost", 1111}), 49001);
    // The older forward is recorded in both directions even though its navigation was superseded.
    EXPECT_EQ(window.session->reversePortMappings().at(49001), (Endpoint{"localhost", 1111}));
}

TEST_F(PortForwardNavigatorTest, UnusableNavigationsBeepAndDoNothing) {
    // Four beeps in all: a file URL, an http URL without a host, and the next two calls, both made
    // while the window has no session.
    navigator->navigate(url("file:///etc/passwd"), std::nullopt, std::nullopt);
    navigator->navigate(url("http:///nohost"), std::nullopt, std::nullopt);
    // The session is taken away and put back at the end, so TearDown can still end it.
    auto session = std::exchange(window.session, nullptr);
    navigator->navigate(url("http://localhost:8080/"), std::nullopt, std::nullopt);
    // ensureLocalPort fails on its own rather than beeping alone: its error is a
    // BrowserWindowControllerError reading "No active session."
    auto ensured = start(navigator->ensureLocalPort("localhost", 8080, std::nullopt));
    ASSERT_TRUE(finishes(ensured));
    window.session = session;
    EXPECT_EQ(window.beeps, 4);
    ASSERT_TRUE(ensured->error);
    try {
        std::rethrow_exception(ensured->error);
    } catch (const BrowserWindowControllerError& error) {
        EXPECT_STREQ(error.what(), "No active session.");
    }
    EXPECT_FALSE(peer.next(100ms).has_value());
    EXPECT_TRUE(window.applied.empty());
}

TEST_F(PortForwardNavigatorTest, ANavigationWhoseWindowClosedStillRecordsItsForward) {
    navigator->navigate(url("http://localhost:7000/"), std::nullopt, std::nullopt);
    auto request = peer.expect<C::SetupPortForward>();
    // Detached while the forward is pending: the answer is still stored in the session's mappings,
    // but the window is given nothing.
    navigator->detach();
    peer.send(M::SetupPortForwardSuccess{request.requestId, 49500});
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] { return window.session->portMappings().count(Endpoint{"localhost", 7000}) > 0; }, 5s));
    EXPECT_TRUE(window.applied.empty());
}

TEST_F(PortForwardNavigatorTest, LocalURLsMapBackOnlyFromLoopbackHosts) {
    navigateForwarded("http://localhost:9000/", 49900);
    const Endpoint behind{"localhost", 9000};
    // Loopback hosts in any letter case, including other 127 addresses and [::1], map the
    // forwarded port back to the endpoint behind it.
    for (const char* local : {"http://localhost:49900/a", "http://127.0.0.1:49900/", "http://127.0.0.7:49900/",
                              "http://[::1]:49900/", "http://LOCALHOST:49900/"}) {
        EXPECT_EQ(navigator->remoteEndpointForLocalURL(url(local)), behind) << local;
    }
    // A host that only starts like a loopback address, a non-loopback host, another port, a URL
    // without a port and a non-http URL all map to nothing.
    for (const char* other : {"http://127.0.0.1.example.test:49900/", "http://example.test:49900/",
                              "http://localhost:49901/", "http://localhost/", "about:blank"}) {
        EXPECT_FALSE(navigator->remoteEndpointForLocalURL(url(other)).has_value()) << other;
    }
}
