// The agent's byte stream as the session reads it: the version header, the
// line splitting and decoding, and the dispatch of each line by its keyword.

#include "tests/session/BrowserSessionAgentTestSupport.h"

#include "app/session/ErrorText.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using M = KestroSSHServerMessage;
using C = KestroSSHClientMessage;
using State = BrowserSession::AppBackendStatus::State;
using AgentState = BrowserSession::KestroAgentState;

namespace {

class BrowserSessionAgentProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryDefaults();
        session = makeAttachedSession(peer, makeSavedServer("example.test", std::string("alice")), "secret");
    }
    // Fails the case if ending the session leaves its socket open, so every case here must leave
    // the session able to end cleanly.
    void TearDown() override { EXPECT_TRUE(endSession(*session, peer)) << "the session kept its socket open"; }
    // Every session log line starts with this prefix, which includes the server's identifier, so
    // expected logs can be compared as whole strings.
    std::string prefix() const { return "BrowserSession " + session->serverID() + ": "; }
    std::string line(const std::string& text) const { return prefix() + text + "\n"; }

    // Accepts a header of version 2 and consumes the VERSION query it causes.
    void acceptHeader() {
        // A valid header makes the session ask the agent for its version, so the VERSION line must
        // be read off the peer before the tests' own chunks, or it would show up in their checks.
        sendAgentBytes(peer, versionHeader(2));
        EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
        EXPECT_TRUE(waitUntilDelivered());
    }
    // The log of one agent chunk (the header already accepted).
    std::string logOf(std::string_view chunk) {
        // Only the handling of this one chunk is captured, so any log from accepting the header or
        // from earlier chunks stays out of the comparison.
        return capturedLog([&] { sendAgentBytes(peer, chunk); });
    }
    std::optional<BrowserSession::AppBackendStatus> status(const std::string& identifier) const {
        // The lookup runs against the session's live map; the result is returned in an optional,
        // and nullopt means the agent's lines never recorded that identifier.
        auto it = session->backendStatusByIdentifier().find(identifier);
        if (it == session->backendStatusByIdentifier().end()) {
            return std::nullopt;
        }
        return it->second;
    }

    ScriptedKestroSSH peer;
    std::shared_ptr<BrowserSession> session;
};

} // namespace

// The four-byte version header may arrive in pieces. The bytes after it in the same chunk are read
// as lines, and a partial line waits for the next chunk.
TEST_F(BrowserSessionAgentProtocolTest, HeaderSplitAcrossChunksIsAssembledAndTheRestReadAsLines) {
    std::string log = capturedLog([&] {
        // One zero byte and then two more: three of the header's four bytes, sent in two chunks.
        sendAgentBytes(peer, std::string(1, '\0'));
        sendAgentBytes(peer, std::string(2, '\0'));
        // Three bytes are no header yet: nothing is logged or asked.
        EXPECT_TRUE(waitUntilDelivered());
        // The 20 ms wait shows that no VERSION query went out, because the header is not yet
        // complete.
        EXPECT_FALSE(peer.next(20ms).has_value());
        // The leading 0x02 completes the header as 00 00 00 02. The log reports version 2, so the
        // most significant byte comes first. The rest of this chunk holds one whole STATE line and
        // the start of another.
        sendAgentBytes(peer, "\x02STATE web RUNNING pid=41\nSTATE api STO");
        EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    });
    EXPECT_EQ(log, line("kestroagent protocol version 2") + line("sent VERSION query"));
    EXPECT_EQ(status("web")->state, State::running(41));
    // "STATE api STO" has no line feed yet, so no status exists for api.
    EXPECT_FALSE(status("api"));

    // These bytes complete the held line as "STATE api STOPPED repo_ts=1700000000000". The
    // timestamp is stored as given, in milliseconds.
    sendAgentBytes(peer, "PPED repo_ts=1700000000000\n");
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(status("api")); }));
    EXPECT_EQ(status("api")->state, State::stopped());
    EXPECT_EQ(status("api")->remoteRepositoryTimestampMillis, 1700000000000);
}

// Versions 0 and 1 are below the supported 2. The session rebuilds the agent instead of querying
// it, yet still applies the lines that followed the old header.
TEST_F(BrowserSessionAgentProtocolTest, OldProtocolIsAcceptedAndRebuiltWhileItsLinesStillCount) {
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        // Each version gets its own peer and session, because the auto-update started by the first
        // would otherwise change what the fixture's session does.
        ScriptedKestroSSH otherPeer;
        auto other = makeAttachedSession(otherPeer, makeSavedServer("old.test"));
        const std::string otherPrefix = "BrowserSession " + other->serverID() + ": ";
        std::string log = capturedLog([&] {
            sendAgentBytes(otherPeer, versionHeader(version) + "STATE web STOPPED\n");
            // The auto-update rebuilds the agent: its install script is the next command.
            auto install = otherPeer.expect<C::ExecuteCommand>();
            // rfind with position 0 only matches at the start, so this checks that the command
            // begins with "set -e" and a line feed.
            EXPECT_EQ(install.command.rfind("set -e\n", 0), 0u);
        });
        const std::string v = std::to_string(version);
        EXPECT_TRUE(contains(log, otherPrefix + "kestroagent protocol version " + v + "\n"));
        EXPECT_TRUE(contains(log, otherPrefix + "kestroagent protocol version " + v +
                                      " is older than 2, triggering auto-update\n"));
        EXPECT_TRUE(contains(log, otherPrefix + "starting kestroagent auto-update\n"));
        // An outdated agent is never sent the VERSION query that a version 2 header causes.
        EXPECT_FALSE(contains(log, "VERSION query"));
        // The STATE line sent with the old header still counts before the rebuild replaces the
        // agent.
        EXPECT_EQ(other->backendStatusByIdentifier().at("web").state, State::stopped());
        EXPECT_TRUE(endSession(*other, otherPeer)) << "the session kept its socket open";
    }
}

TEST_F(BrowserSessionAgentProtocolTest, GarbageHeaderTriggersTheAutoUpdateAndSticksForTheChannel) {
    // 1001 is garbage; 1000 would still be a (too new) version.
    std::string log = capturedLog([&] {
        // A header value of 1001 is treated as garbage, not as a newer version. Its STATE line and
        // the one sent after the update starts must both go unread.
        sendAgentBytes(peer, versionHeader(1001) + "STATE web RUNNING\n");
        // The install script of the auto-update is consumed, so the later empty-map checks run
        // after the update has started.
        peer.expect<C::ExecuteCommand>();
        sendAgentBytes(peer, "STATE api RUNNING\n");
    });
    // Neither STATE line became a backend status: once the header is judged garbage, no line on
    // that channel is dispatched.
    EXPECT_TRUE(session->backendStatusByIdentifier().empty());
    const std::string garbage = line("kestroagent protocol version 1001") +
                                line("kestroagent protocol version 1001 appears to be garbage data, "
                                     "triggering auto-update");
    EXPECT_TRUE(contains(log, garbage));
    const std::string started = line("starting kestroagent auto-update");
    ASSERT_TRUE(contains(log, started));
    // The update has given up the channel: what still comes on it is no header
    // (no "STAT" read as one) and starts nothing more.
    EXPECT_FALSE(contains(log, "1398030676")) << log;
    // Everything logged after the first "starting kestroagent auto-update" is searched for the
    // same text again; a second match would mean later bytes started another update.
    EXPECT_FALSE(contains(log.substr(log.find(started) + started.size()), started)) << log;
    EXPECT_TRUE(session->backendStatusByIdentifier().empty());
}

TEST_F(BrowserSessionAgentProtocolTest, NewerProtocolOnlyAlertsAndIsNeitherRebuiltNorTalkedTo) {
    // Both 3 and 1000 count as too new, unlike 1001 in the garbage test. This puts the boundary
    // between a newer version and garbage between 1000 and 1001.
    for (uint32_t version : {3u, 1000u}) {
        SCOPED_TRACE(version);
        ScriptedKestroSSH otherPeer;
        auto other = makeAttachedSession(otherPeer, makeSavedServer("new.test"));
        auto window = std::make_shared<RecordingSessionWindow>();
        other->addWindowController(window);
        std::vector<AgentState> announced;
        // Records every agent-state change, so the test can prove that exactly one tooNew
        // announcement happens.
        other->onKestroAgentStateChanged = [&](const AgentState& state) { announced.push_back(state); };
        const std::string otherPrefix = "BrowserSession " + other->serverID() + ": ";
        const std::string v = std::to_string(version);

        std::vector<std::string> refusals;
        std::string log = capturedLog([&] {
            sendAgentBytes(otherPeer, versionHeader(version) + "STATE web RUNNING\n");
            // What follows on the same channel is neither a new header nor lines.
            sendAgentBytes(otherPeer, "AGENT_VERSION 1\nSTATE api RUNNING\n");
            EXPECT_TRUE(waitUntilDelivered());
            // A command to a too-new agent fails at once through its callback. The error text is
            // collected to check what the user would be shown.
            other->sendAgentCommand("STATUS web\n", "STATUS web", [&](std::exception_ptr error) {
                refusals.push_back(localizedDescription(error));
            });
        });
        // The whole log is compared, with nothing else allowed: the header, the
        // newer-than-supported notice, and the refused command with its agentTooNew reason, in
        // that order.
        EXPECT_EQ(log, otherPrefix + "kestroagent protocol version " + v + "\n" + otherPrefix +
                           "kestroagent version " + v + " is newer than supported (2)\n" + otherPrefix +
                           "failed to send kestroagent command STATUS web: agentTooNew\n");
        // The refusal tells why: the agent is there, only too new for this application.
        EXPECT_EQ(refusals, std::vector<std::string>{
                                "kestroagent on the server is newer than this version of Wendar."});
        // The window gets one update-required alert that carries the agent's version and the
        // supported version 2.
        EXPECT_EQ(window->updateRequiredAlerts, (std::vector<std::pair<uint32_t, uint32_t>>{{version, 2}}));
        EXPECT_TRUE(other->backendStatusByIdentifier().empty());
        // Only one state change is announced, and it carries the full message that names both
        // protocol versions.
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0], AgentState::tooNew("The remote kestroagent (protocol version " + v +
                                                   ") is newer than this version of Wendar supports (up to "
                                                   "version 2)."));
        // The user's install (a start page's Retry) would replace the newer agent with this older one.
        other->installAndConnectAgent();
        EXPECT_EQ(announced.size(), 1u);
        EXPECT_FALSE(otherPeer.next(50ms).has_value()) << "nothing is sent to the newer agent";
        EXPECT_TRUE(endSession(*other, otherPeer)) << "the session kept its socket open";
    }
}

TEST_F(BrowserSessionAgentProtocolTest, ACharacterSplitAcrossChunksArrivesWhole) {
    // Exercises decoding across chunks: the two bytes of one UTF-8 character arrive in different
    // chunks.
    acceptHeader();
    // "é" is C3 A9: the chunk boundary falls between its two bytes.
    std::string log = logOf("STATE caf\xC3");
    log += logOf("\xA9 STOPPED\nSTATE b\xC3\xA9 RUNNING pid=2\n");
    // An empty log shows that neither chunk was reported as non-UTF-8, even though the first one
    // ended in the middle of a character.
    EXPECT_EQ(log, "");
    EXPECT_EQ(status("caf\xC3\xA9")->state, State::stopped());
    EXPECT_EQ(status("b\xC3\xA9")->state, State::running(2));
}

TEST_F(BrowserSessionAgentProtocolTest, OnlyTheLineThatIsNotUTF8IsDropped) {
    acceptHeader();
    // 0xFF is never valid in UTF-8, so only the middle line is dropped, and the lines around it in
    // the same chunk are still handled.
    std::string log = logOf("STATE a STOPPED\nSTATE \xFF RUNNING\nSTATE b STOPPED\n");
    EXPECT_EQ(log, line("Received non-UTF8 kestroagent data"));
    EXPECT_TRUE(status("a"));
    EXPECT_TRUE(status("b"));
    // Exactly a and b are recorded, so nothing from the dropped line slipped through under another
    // identifier.
    EXPECT_EQ(session->backendStatusByIdentifier().size(), 2u);
}

TEST_F(BrowserSessionAgentProtocolTest, LinesAreTrimmedAndUnknownOnesLogged) {
    acceptHeader();
    struct Case {
        std::string chunk;
        std::string log;
    };
    // Each chunk is checked on its own. CR and surrounding whitespace are trimmed before dispatch,
    // keywords are case-sensitive, and after trimming a keyword needs the space that separates it
    // from its arguments.
    const Case cases[] = {
        {"STATE crlf STOPPED\r\n", ""},
        {"   \t \r\n\n", ""},
        {"HELLO there\n", line("Unrecognized kestroagent message 'HELLO there'")},
        {"state x RUNNING\n", line("Unrecognized kestroagent message 'state x RUNNING'")},
        // A keyword without its trailing space after trimming is no keyword.
        {"LOGS_RESET\n", line("Unrecognized kestroagent message 'LOGS_RESET'")},
        {"APP_CLEAR \n", line("Unrecognized kestroagent message 'APP_CLEAR'")},
        {"  AGENT_VERSION\n", line("Unrecognized kestroagent message 'AGENT_VERSION'")},
        // The lines that the logs page and the hosted apps take over are routed to them.
        {"LOGS web TRUNCATED=0 DATA=\nLOGS_APPEND web DATA=aGk=\nLOGS_RESET web\nLOGS_ERROR web gone\n", ""},
        {"APP_ADD web 3000 - -\nAPP_REMOVE web 3000\nAPP_CLEAR web\n",
         line("updateAllStartPages hostedApps keys: [\"web\"]")},
    };
    // Cases run in order on one session, so the APP_ADD in the last chunk leaves web hosted. Its
    // start-page push is the only log line that chunk expects.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(logOf(c.chunk), c.log);
    }
    // "STATE crlf STOPPED" and a CR was accepted, so the CR was trimmed before the state token was
    // compared.
    EXPECT_EQ(status("crlf")->state, State::stopped());
}

TEST_F(BrowserSessionAgentProtocolTest, StateLinesBecomeBackendStates) {
    acceptHeader();
    struct Case {
        std::string line;
        std::optional<State> state; // none: no status is recorded
        std::optional<int64_t> remoteTimestamp;
        std::string log;
    };
    // The pid must fit in 32 signed bits: 2147483648 is one past the largest, so it is skipped and
    // pid=7 stands. 9223372036854775808 is one past the largest int64, so no timestamp is kept.
    // NOT_INSTALLED keeps neither pid nor repo_ts, and RUNNING with no pid gives 0.
    const Case cases[] = {
        {"STATE a RUNNING", State::running(0), std::nullopt, ""},
        {"STATE b RUNNING pid=12 repo_ts=1700000000123", State::running(12), 1700000000123, ""},
        {"STATE c   RUNNING    pid=+5", State::running(5), std::nullopt, ""},
        // The last valid value counts; invalid ones are passed over.
        {"STATE d RUNNING pid=7 pid=x pid= pid=2147483648", State::running(7), std::nullopt, ""},
        {"STATE e RUNNING pid=-3 repo_ts=9223372036854775808 other=1", State::running(-3), std::nullopt, ""},
        {"STATE f STOPPED repo_ts=-1", State::stopped(), -1, ""},
        {"STATE g NOT_INSTALLED repo_ts=5 pid=3", State::notInstalled(), std::nullopt, ""},
        {"STATE h", std::nullopt, std::nullopt, "Malformed STATE message 'STATE h'"},
        {"STATE i Running", std::nullopt, std::nullopt,
         "Unknown state token 'Running' in kestroagent message 'STATE i Running'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string log = logOf(c.line + "\n");
        // A case with no expected log must log nothing at all, not just leave out the expected
        // text.
        EXPECT_EQ(log, c.log.empty() ? "" : line(c.log));
        // "STATE " is six characters, and every case here uses a one-letter identifier. So "STATE
        // b RUNNING pid=12" gives "b".
        const std::string identifier = c.line.substr(6, 1);
        auto recorded = status(identifier);
        // A malformed or unknown-state line must leave its identifier without any status, not with
        // some default one.
        ASSERT_EQ(recorded.has_value(), c.state.has_value());
        if (c.state) {
            EXPECT_EQ(recorded->state, *c.state);
            EXPECT_EQ(recorded->remoteRepositoryTimestampMillis, c.remoteTimestamp);
        }
    }
}

TEST_F(BrowserSessionAgentProtocolTest, InstallResultsAndErrorsBecomeBackendStates) {
    acceptHeader();
    struct Case {
        std::string line;
        std::string identifier;
        std::optional<State> state;
        std::string log;
    };
    // A double space after ERROR leaves an empty identifier, which is logged and rejected. The
    // same double space after INSTALL_ERROR is accepted and records an error under "".
    // INSTALL_ERROR's text is decoded from Base64 only when the decoded bytes are UTF-8; otherwise
    // the raw text is shown. With no text at all, a generic message is used.
    const Case cases[] = {
        {"ERROR  no identifier", "", std::nullopt, "ERROR message missing identifier 'ERROR  no identifier'"},
        {"INSTALL_OK web app", "web app", State::stopped(), ""},
        {"INSTALL_ERROR a", "a", State::error("Install failed"), ""},
        // "make: *** failed" in Base64.
        {"INSTALL_ERROR b bWFrZTogKioqIGZhaWxlZA==", "b", State::error("make: *** failed"), ""},
        {"INSTALL_ERROR c not base64 at all", "c", State::error("not base64 at all"), ""},
        // Valid Base64 whose bytes are not UTF-8 is shown as it stands.
        {"INSTALL_ERROR d /w==", "d", State::error("/w=="), ""},
        {"INSTALL_ERROR  bWVzc2FnZQ==", "", State::error("message"), ""},
        {"ERROR e", "e", State::error("Unknown error"), ""},
        {"ERROR f Failed to start: no such file", "f", State::error("Failed to start: no such file"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(logOf(c.line + "\n"), c.log.empty() ? "" : line(c.log));
        auto recorded = status(c.identifier);
        ASSERT_EQ(recorded.has_value(), c.state.has_value());
        if (c.state) {
            EXPECT_EQ(recorded->state, *c.state);
            // Install results and errors never carry a repository timestamp, so the recorded
            // status has none.
            EXPECT_FALSE(recorded->remoteRepositoryTimestampMillis.has_value());
        }
    }
}

TEST_F(BrowserSessionAgentProtocolTest, AgentVersionIsCheckedAgainstTheExpectedOne) {
    acceptHeader();
    struct Case {
        std::string line;
        std::string log;
        bool updates;
    };
    // Versions above the expected one are only logged here, unlike a too-new header. 4294967296 is
    // one past the largest 32-bit unsigned value, so it is as malformed as -1 or a word. Only the
    // last case is older and starts an update.
    const Case cases[] = {
        {"AGENT_VERSION 2", line("kestroagent version 2 (expected 2)"), false},
        {"AGENT_VERSION 3 extra", line("kestroagent version 3 (expected 2)"), false},
        {"AGENT_VERSION -1", line("Malformed AGENT_VERSION message 'AGENT_VERSION -1'"), false},
        {"AGENT_VERSION 4294967296", line("Malformed AGENT_VERSION message 'AGENT_VERSION 4294967296'"), false},
        {"AGENT_VERSION two", line("Malformed AGENT_VERSION message 'AGENT_VERSION two'"), false},
        {"AGENT_VERSION 1",
         line("kestroagent version 1 (expected 2)") +
             line("kestroagent version 1 is older than expected (2), triggering auto-update") +
             line("starting kestroagent auto-update"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string log = logOf(c.line + "\n");
        // Only the expected prefix is compared, because the update case may log more after its
        // three lines.
        EXPECT_EQ(log.substr(0, c.log.size()), c.log);
        // Checks both ways that exactly the cases marked as updating logged the start of an
        // auto-update.
        EXPECT_EQ(contains(log, line("starting kestroagent auto-update")), c.updates);
    }
    // Only the AGENT_VERSION 1 case started an update, so exactly one install script is waiting on
    // the peer.
    peer.expect<C::ExecuteCommand>(); // the update's install script
}

TEST_F(BrowserSessionAgentProtocolTest, LineWithoutEndIsDroppedOnceTooLongAndTheChannelStaysUsable) {
    acceptHeader();
    // Each chunk is 1u << 20 = 1048576 bytes of 'x', with no line feed.
    const std::string chunk(1u << 20, 'x');
    std::string log = capturedLog([&] {
        // 40 MiB without a line feed, then the end of that line and a good one.
        for (int i = 0; i < 40; ++i) {
            // Forty chunks make 41943040 bytes in one unfinished line, beyond the 33554432-byte
            // limit in the expected log.
            sendAgentBytes(peer, chunk);
        }
        // The "tail" finishes the oversized line, which is dropped, not dispatched. The STATE web
        // line after it must still be handled, and "STATE api ST" is left incomplete.
        sendAgentBytes(peer, "tail of the long line\nSTATE web RUNNING pid=41\nSTATE api ST");
        // The long wait allows for moving 40 MiB through the session before the web status shows
        // up.
        DispatchQueue::runMainUntil([&] { return status("web").has_value(); }, 30s);
    });
    // Exactly one drop is logged for the whole long line, not one per chunk. The tail did not show
    // up as an unrecognized message.
    EXPECT_EQ(log, line("Dropped a kestroagent line longer than 33554432 bytes"));
    EXPECT_EQ(status("web")->state, State::running(41));
    // The unfinished line after them is kept and completed by the next chunk.
    EXPECT_FALSE(status("api"));
    // Completes the held "STATE api ST" as STOPPED, showing the buffer still works after the drop.
    sendAgentBytes(peer, "OPPED\n");
    ASSERT_TRUE(waitFor([&] { return status("api").has_value(); }));
    EXPECT_EQ(status("api")->state, State::stopped());
}

TEST_F(BrowserSessionAgentProtocolTest, AFloodOfBackendsAndAppsIsBoundedAndPushedOncePerTurn) {
    auto window = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(window);
    acceptHeader();
    // Any page work caused by accepting the header settles before the counters are read, so the
    // counts below cover only the flood.
    ASSERT_TRUE(waitUntilDelivered());
    const int rebuildsBefore = window->startPage.contentRebuilds;
    const int logUpdatesBefore = window->logsPage.updates;

    // A broken agent names thousands of backends, logs and web apps in one burst.
    const size_t flood = 3000;
    std::string chunk;
    for (size_t i = 0; i < flood; i++) {
        const std::string id = "b" + std::to_string(i);
        chunk += "STATE " + id + " RUNNING\nLOGS_APPEND " + id + " DATA=aGk=\nAPP_ADD " + id + " " +
                 std::to_string(10000 + i) + " - -\n";
    }
    const std::string log = capturedLog([&] { sendAgentBytes(peer, chunk); });
    // Waits until the start page has been rebuilt at least once, then for the remaining
    // deliveries, before the totals are counted.
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] { return window->startPage.contentRebuilds > rebuildsBefore; }, 10s));
    ASSERT_TRUE(waitUntilDelivered());

    // Each map stops at its limit instead of growing with the flood.
    EXPECT_EQ(session->backendStatusByIdentifier().size(), BrowserSession::maximumUnlistedBackends);
    EXPECT_EQ(session->backendLogSnapshots().size(), BrowserSession::maximumBackendLogSnapshots);
    size_t apps = 0;
    for (const auto& [identifier, list] : session->hostedAppsByBackend()) {
        apps += list.size();
    }
    EXPECT_EQ(apps, BrowserSession::maximumHostedApps);
    // The last backend of the burst, b2999, is past every limit. Its state, its logs and its app
    // are each refused with a logged reason.
    EXPECT_TRUE(contains(log, line("Ignoring state of backend 'b" + std::to_string(flood - 1) + "': too many backends")));
    EXPECT_TRUE(contains(log, line("Ignoring logs of backend 'b" + std::to_string(flood - 1) +
                                   "': too many backend logs")));
    EXPECT_TRUE(contains(log, line("Ignoring APP_ADD for backend 'b" + std::to_string(flood - 1) + "' port " +
                                   std::to_string(10000 + flood - 1) + ": too many web apps")));
    // The windows were written twice for the whole burst (its first line, then
    // the rest at the next turn), not once per line.
    EXPECT_EQ(window->startPage.contentRebuilds, rebuildsBefore + 2);
    // Log page updates are bounded by a small constant, not by the 3000 LOGS_APPEND lines.
    EXPECT_LE(window->logsPage.updates, logUpdatesBefore + 4);

    // A forward request for each app that was kept, and none for the rest.
    size_t forwards = 0;
    // Drains the peer until 500 ms pass with no message, counting only the forward requests.
    while (auto message = peer.next(500ms)) {
        forwards += message->getIf<C::SetupPortForward>() ? 1 : 0;
    }
    // One forward per kept app and none for the refused ones, so the app limit also bounds the
    // traffic to the server.
    EXPECT_EQ(forwards, BrowserSession::maximumHostedApps);

    // A backend that is already known still changes state.
    sendAgentBytes(peer, "STATE b0 STOPPED\n");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return status("b0")->state == State::stopped(); }, 5s));
}

TEST_F(BrowserSessionAgentProtocolTest, HostedAppLinesKeepOneAppPerPortAndIgnoreWhatTheyCannotRead) {
    auto window = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(window);
    acceptHeader();
    struct App {
        int32_t port;
        std::string name;
        bool hasIcon;
    };
    struct Case {
        const char* name;
        // Each case is one line sent after all earlier ones, so web's app list builds up across
        // the cases.
        std::string lines;
        std::string log;           // "" for none
        std::vector<App> webApps;  // web's list afterwards, in order
        bool pagesPushed;
    };
    // "RG9jcw==" is Docs, "aWNvbg==" an icon, "V2lraQ==" Wiki.
    const Case cases[] = {
        {"four fields", "APP_ADD web 3000 -", "Malformed APP_ADD message 'APP_ADD web 3000 -'", {}, false},
        {"a port that is no number", "APP_ADD web abc - -", "Invalid port in APP_ADD 'APP_ADD web abc - -'", {},
         false},
        {"an empty port", "APP_ADD web  3000 - -", "Invalid port in APP_ADD 'APP_ADD web  3000 - -'", {}, false},
        {"a port beyond 32 bits", "APP_ADD web 4294967296 - -",
         "Invalid port in APP_ADD 'APP_ADD web 4294967296 - -'", {}, false},
        {"a Base64 name and an icon", "APP_ADD web 3000 RG9jcw== aWNvbg==", "", {{3000, "Docs", true}}, true},
        {"a name that is no Base64", "APP_ADD web 3001 not*base64 -", "",
         {{3000, "Docs", true}, {3001, "App on port 3001", false}}, true},
        {"the same port again moves to the end", "APP_ADD web 3000 V2lraQ== - extra fields",
         "", {{3001, "App on port 3001", false}, {3000, "Wiki", false}}, true},
        {"a remove that changes nothing", "APP_REMOVE web 4000", "",
         {{3001, "App on port 3001", false}, {3000, "Wiki", false}}, false},
        {"a remove with a bad port", "APP_REMOVE web x", "",
         {{3001, "App on port 3001", false}, {3000, "Wiki", false}}, false},
        {"a remove with too few fields", "APP_REMOVE web", "Malformed APP_REMOVE message 'APP_REMOVE web'",
         {{3001, "App on port 3001", false}, {3000, "Wiki", false}}, false},
        {"a remove", "APP_REMOVE  web  3001", "", {{3000, "Wiki", false}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Waits for earlier pushes to land, so the rebuild count taken next belongs only to this
        // case.
        ASSERT_TRUE(waitUntilDelivered());
        const int rebuilds = window->startPage.contentRebuilds;
        std::string log = logOf(c.lines + "\n");
        // The page push and the forward requests log too; only the handlers' own lines count here.
        std::string own;
        // Each captured log line ends in '\n'. Lines from the page push and the forward request
        // are removed, so only the handlers' own messages are compared.
        for (size_t start = 0, end; start < log.size(); start = end + 1) {
            end = log.find('\n', start);
            const std::string logLine = log.substr(start, end - start + 1);
            if (!contains(logLine, "updateAllStartPages") && !contains(logLine, "requested setupPortForward")) {
                own += logLine;
            }
        }
        log = own;
        EXPECT_EQ(log, c.log.empty() ? "" : line(c.log));
        std::vector<App> apps;
        // A backend with no apps has no entry at all, which gives an empty list here.
        if (auto found = session->hostedAppsByBackend().find("web"); found != session->hostedAppsByBackend().end()) {
            for (const auto& app : found->second) {
                EXPECT_EQ(app.backendIdentifier, "web");
                // Hosted apps are always reached on localhost, at the port they announced.
                EXPECT_EQ(app.endpoint, (BrowserSession::RemoteEndpoint{"localhost", app.port}));
                apps.push_back({app.port, app.name, app.iconData.has_value()});
            }
        }
        ASSERT_EQ(apps.size(), c.webApps.size());
        for (size_t i = 0; i < apps.size(); ++i) {
            EXPECT_EQ(apps[i].port, c.webApps[i].port);
            EXPECT_EQ(apps[i].name, c.webApps[i].name);
            EXPECT_EQ(apps[i].hasIcon, c.webApps[i].hasIcon);
        }
        // Pages are pushed exactly when a line changes web's list; the no-op removes and rejected
        // adds push nothing.
        EXPECT_EQ(window->startPage.contentRebuilds > rebuilds, c.pagesPushed);
    }

    // One forward for each new port, none for the port announced again.
    std::vector<int32_t> requested;
    std::vector<C::SetupPortForward> pending;
    while (auto message = peer.next(200ms)) {
        if (const auto* forward = message->getIf<C::SetupPortForward>()) {
            requested.push_back(forward->port);
            pending.push_back(*forward);
        }
    }
    // 3000 is requested once even though it was announced twice; 3001 is requested after it.
    EXPECT_EQ(requested, (std::vector<int32_t>{3000, 3001}));

    // 3001 was removed while its forward waited: once it is granted it is stopped again.
    for (const auto& forward : pending) {
        // Each forward is granted on local port 20000 plus the remote port, so 3000 maps to 23000
        // and 3001 to 23001.
        peer.send(M::SetupPortForwardSuccess{forward.requestId, 20000 + forward.port});
    }
    // 3001 was removed before its grant came back, so the session stops the new forward right
    // away. Its local port is 20000 + 3001 = 23001.
    auto stop = peer.expect<C::StopPortForward>();
    EXPECT_EQ(stop.localPort, 23001);
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] { return session->portMappings().count({"localhost", 3000}) == 1; }, 5s));
    // The stopped forward leaves no mapping for 3001; 3000 stays mapped.
    EXPECT_EQ(session->portMappings().count({"localhost", 3001}), 0u);
}

// An announced app is tagged with its backend in the port history at once and
// forwarded to the local port that the history remembers for it; clearing a
// backend's apps stops their live forwards and no other backend's.
TEST_F(BrowserSessionAgentProtocolTest,
       AnnouncedAppsAreTaggedAndForwardedToTheirOldPortsAndClearedAppsStopped) {
    auto window = std::make_shared<RecordingSessionWindow>();
    session->addWindowController(window);
    acceptHeader();
    // The user forwarded two of the ports earlier; the history remembers their local ports.
    for (const auto& [port, local] : {std::pair(3000, 41000), std::pair(3002, 41002)}) {
        auto forward = start(session->setupPortForwarding({"localhost", port}, local));
        auto request = peer.expect<C::SetupPortForward>();
        peer.send(M::SetupPortForwardSuccess{request.requestId, local});
        ASSERT_TRUE(finishes(forward));
        session->registerPortForward({"localhost", port}, local);
        session->stopPortForwarding(local);
        // The stop request must be acknowledged, or the session would still count the forward as
        // stopping.
        peer.send(M::StopPortForwardAck{peer.expect<C::StopPortForward>().requestId});
    }
    ASSERT_TRUE(waitUntilDelivered());

    struct Forward {
        int32_t port;
        int32_t desiredLocalPort;
        bool operator==(const Forward&) const = default;
    };
    struct Case {
        std::string line;
        std::vector<Forward> forwards;                      // requested by the line
        int32_t grantedLocalPort;                           // the answer to that request
        std::vector<int32_t> stopped;                       // local ports whose forwards stop
        // Only the ports listed are checked; a nullopt tag means the entry has no backend yet.
        std::map<int32_t, std::optional<std::string>> tags; // history entries' backends right after the line
        std::vector<int32_t> mapped;                        // remote ports forwarded afterwards
    };
    // 3000 and 3002 ask for their remembered 41000 and 41002. 3001 has no history, so it asks for
    // 0 and is granted 42001. Announcing 3000 again requests nothing. Clearing web stops 41000 and
    // 42001, but not api's 41002, and a second clear stops nothing. Tags stay in the history after
    // a clear.
    const Case cases[] = {
        {"APP_ADD web 3000 - -", {{3000, 41000}}, 41000, {}, {{3000, "web"}, {3002, std::nullopt}}, {3000}},
        {"APP_ADD web 3001 - -", {{3001, 0}}, 42001, {}, {{3000, "web"}}, {3000, 3001}},
        {"APP_ADD api 3002 - -", {{3002, 41002}}, 41002, {}, {{3002, "api"}}, {3000, 3001, 3002}},
        {"APP_ADD web 3000 V2lraQ== -", {}, 0, {}, {{3000, "web"}}, {3000, 3001, 3002}},
        {"APP_CLEAR web", {}, 0, {41000, 42001}, {{3000, "web"}, {3001, "web"}, {3002, "api"}}, {3002}},
        {"APP_CLEAR web", {}, 0, {}, {{3000, "web"}}, {3002}},
        {"APP_CLEAR api", {}, 0, {41002}, {{3002, "api"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(waitUntilDelivered());
        // Lets the previous case's deferred work finish, so its stops or pushes are not counted
        // here.
        runPendingEvents();
        const int rebuilds = window->startPage.contentRebuilds;
        // The line's log is captured only to keep it out of the test output; it is not compared.
        capturedLog([&] { sendAgentBytes(peer, c.line + "\n"); });
        for (const auto& [port, tag] : c.tags) {
            std::optional<std::string> found;
            // Scans the whole history; if the endpoint appeared more than once, the last entry's
            // tag would win.
            for (const auto& entry : session->portForwardHistory()) {
                if (entry.endpoint == BrowserSession::RemoteEndpoint{"localhost", port}) {
                    found = entry.backendIdentifier;
                }
            }
            EXPECT_EQ(found, tag) << "history entry of port " << port;
        }
        std::vector<Forward> forwards;
        std::vector<int32_t> stopped;
        while (auto message = peer.next(300ms)) {
            if (const auto* forward = message->getIf<C::SetupPortForward>()) {
                EXPECT_EQ(forward->host, "localhost");
                forwards.push_back({forward->port, forward->desiredLocalPort});
                // Each request is granted at this case's local port, which later decides which
                // local ports a clear must stop.
                peer.send(M::SetupPortForwardSuccess{forward->requestId, c.grantedLocalPort});
            } else if (const auto* stop = message->getIf<C::StopPortForward>()) {
                stopped.push_back(stop->localPort);
                peer.send(M::StopPortForwardAck{stop->requestId});
            }
        }
        EXPECT_EQ(forwards, c.forwards);
        // Sorted because the order of the stop requests is not part of the rule being checked.
        std::sort(stopped.begin(), stopped.end());
        EXPECT_EQ(stopped, c.stopped);
        ASSERT_TRUE(waitUntilDelivered());
        runPendingEvents();
        std::vector<int32_t> mapped;
        for (const auto& [endpoint, local] : session->portMappings()) {
            mapped.push_back(endpoint.port);
        }
        std::sort(mapped.begin(), mapped.end());
        EXPECT_EQ(mapped, c.mapped);
        // Every line here, even a repeated APP_CLEAR that changes no forward, rebuilds the start
        // page at least once.
        EXPECT_GT(window->startPage.contentRebuilds, rebuilds) << "every line here shows on the start pages";
    }
    // The clears of web and api leave no backend with hosted apps; the map has no empty entries
    // left behind.
    EXPECT_TRUE(session->hostedAppsByBackend().empty());
}

// A case that throws while its log is captured leaves no capture open: gtest
// allows one at a time and aborts the whole program at the next, with every
// case still to run.
TEST(CapturedLogTest, AThrowInsideTheCaptureLeavesTheNextCaptureWorking) {
    // The lambda writes to the capture and then throws. capturedLog must let the exception through
    // while still ending its capture.
    EXPECT_THROW(capturedLog([] {
                     std::cout << "cut short\n";
                     throw std::runtime_error("thrown while captured");
                 }),
                 std::runtime_error);
    // A second capture works and returns only its own output, not the text left over from the
    // aborted one.
    EXPECT_EQ(capturedLog([] { std::cout << "captured after\n"; }), "captured after\n");
}

// A failed check names the states it compared by their case and payload.
TEST(SessionStatePrintingTest, StatesPrintByCaseAndPayload) {
    // These are the forms gtest prints for states in failed checks. An optional wraps its value in
    // parentheses, and text payloads are quoted.
    EXPECT_EQ(testing::PrintToString(State::stopped()), "stopped");
    EXPECT_EQ(testing::PrintToString(State::running(42)), "running(pid 42)");
    EXPECT_EQ(testing::PrintToString(std::optional(State::error("no space left"))), "(error(\"no space left\"))");
    EXPECT_EQ(testing::PrintToString(AgentState::connected()), "connected");
    EXPECT_EQ(testing::PrintToString(AgentState::tooNew("protocol 9")), "tooNew(\"protocol 9\")");
}
