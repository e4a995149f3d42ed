// The start page's and logs page's decisions: which tiles in which order, their
// texts, the menus and the truncation of error texts.

#include "app/startpage/StartPageModel.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::StartPageModel;
using State = BrowserSession::AppBackendStatus::State;

namespace {

// Every app here is served on localhost at its own port, so a forward to that endpoint belongs to
// the app.
BrowserSession::HostedWebApp app(const std::string& backend, const std::string& name, int port) {
    return {backend, port, name, std::nullopt, {"localhost", port}};
}

// Flattens a row into "app name", with "@local" when a forward serves the app, or into "port
// local", with "+history" when a history entry matches, so whole lists compare as strings.
std::string describe(const StartPagePortRow& row) {
    if (const auto* hosted = std::get_if<StartPageHostedAppRow>(&row)) {
        return "app " + hosted->app.name + (hosted->localPort ? "@" + std::to_string(*hosted->localPort) : "");
    }
    // Any row that is not a hosted app is read as an active port.
    const auto& active = std::get<StartPageActivePortRow>(row);
    return "port " + std::to_string(active.local) + (active.history ? "+history" : "");
}

std::vector<std::string> describe(const std::vector<StartPagePortRow>& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) {
        result.push_back(describe(row));
    }
    return result;
}

std::vector<std::string> titles(const std::vector<StartPageMenuItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) {
        // Separators, which have an empty title, show as "-", and disabled items carry a "
        // (disabled)" suffix.
        result.push_back(item.title.empty() ? "-" : item.enabled ? item.title : item.title + " (disabled)");
    }
    return result;
}

// The two timestamps default to absent; the identifier and name are fixed, and the rows vary only
// the state and the timestamps.
BrowserSession::AppBackendStatus status(State state, std::optional<std::int64_t> local = std::nullopt,
                                        std::optional<std::int64_t> remote = std::nullopt) {
    return {"web", "Web", state, local, remote};
}

} // namespace

TEST(StartPageModelTest, PortRowsPutAppsFirstEachEndpointOnceAndOnlyForwardedHistory) {
    // Of the two history entries only 9000 is forwarded (by 41000); 9999 has no forward and must
    // give no row.
    BrowserSession::PortForwardHistoryEntry history;
    history.endpoint = {"localhost", 9000};
    BrowserSession::PortForwardHistoryEntry unforwarded;
    unforwarded.endpoint = {"localhost", 9999};
    // Forward 41001 targets localhost:3001, the endpoint of Alpha's app b, while beta's A and
    // Alpha's dup both sit on localhost:3003.
    const auto rows = makePortRows(
        {{41000, {"localhost", 9000}}, {41001, {"localhost", 3001}}, {41002, {"db", 5432}}}, {history, unforwarded},
        {{"beta", {app("beta", "b", 3002), app("beta", "A", 3003)}},
         {"Alpha", {app("Alpha", "b", 3001), app("Alpha", "A", 3004), app("Alpha", "dup", 3003)}}});
    // Alpha's apps before beta's, A before b; beta's A shares an endpoint with
    // Alpha's dup and is dropped; the forward of 3001 is only the app's tile.
    EXPECT_EQ(describe(rows), (std::vector<std::string>{"app A", "app b@41001", "app dup", "app b",
                                                        "port 41000+history", "port 41002"}));
    // rowIndex finds a row by its endpoint: db:5432 is the sixth and last row, index 5, and the
    // unforwarded history endpoint has no row at all.
    EXPECT_EQ(rowIndex(rows, {"db", 5432}), 5u);
    EXPECT_EQ(rowIndex(rows, {"localhost", 9999}), std::nullopt);
}

TEST(StartPageModelTest, PortTitlesAndTileTexts) {
    // Localhost in any letter case and a 127.x address read as "Port N"; any other host, even an
    // empty one, keeps "host:port".
    for (auto [host, port, title] : std::vector<std::tuple<std::string, int, std::string>>{
             {"LOCALHOST", 8080, "Port 8080"},
             {"127.1.2.3", 3000, "Port 3000"},
             {"db.internal", 5432, "db.internal:5432"},
             {"", 80, ":80"}}) {
        EXPECT_EQ(defaultPortTitle(host, port), title) << host;
    }
    BrowserSession::PortForwardHistoryEntry blank;
    blank.endpoint = {"localhost", 8080};
    // A title of only whitespace counts as none: the tile falls back to the default title and
    // shows no subtitle.
    blank.title = "  \n";
    EXPECT_EQ(portTileTexts(StartPageActivePortRow{41000, blank.endpoint, blank}),
              (std::pair<std::string, std::string>{"Port 8080", ""}));
    BrowserSession::PortForwardHistoryEntry named = blank;
    // A real title is trimmed, and the default title moves down to the subtitle.
    named.title = " Grafana ";
    EXPECT_EQ(portTileTexts(StartPageActivePortRow{41000, named.endpoint, named}),
              (std::pair<std::string, std::string>{"Grafana", "Port 8080"}));
    // A hosted app shows its name over its own port.
    EXPECT_EQ(portTileTexts(StartPageHostedAppRow{app("web", "Notes", 3000), std::nullopt}),
              (std::pair<std::string, std::string>{"Notes", "Port 3000"}));
}

TEST(StartPageModelTest, PortMenusAndCopiedAddresses) {
    BrowserSession::PortForwardHistoryEntry history;
    history.endpoint = {"localhost", 8080};
    const StartPagePortRow withHistory = StartPageActivePortRow{41000, history.endpoint, history};
    const StartPagePortRow plain = StartPageActivePortRow{41001, {"localhost", 8081}, std::nullopt};
    const StartPagePortRow hosted = StartPageHostedAppRow{app("web", "Notes", 3000), std::nullopt};
    // The bool says whether the agent can be reached. A history row adds Rename and, after a
    // separator, Forget; a plain forward has neither; a hosted app adds Stop backend after a
    // separator.
    EXPECT_EQ(titles(portTileMenu(withHistory, true)),
              (std::vector<std::string>{"Open", "Rename", "Copy Local URL", "Open in Default Browser", "-", "Forget"}));
    EXPECT_EQ(titles(portTileMenu(plain, true)),
              (std::vector<std::string>{"Open", "Copy Local URL", "Open in Default Browser"}));
    EXPECT_EQ(titles(portTileMenu(hosted, true)),
              (std::vector<std::string>{"Open", "Copy Local URL", "Open in Default Browser", "-", "Stop backend"}));
    // Without the agent a stop could not be sent: the item says so by being unavailable.
    EXPECT_EQ(titles(portTileMenu(hosted, false)), (std::vector<std::string>{"Open", "Copy Local URL",
                                                                             "Open in Default Browser", "-",
                                                                             "Stop backend (disabled)"}));
    // The agent flag changes nothing on a port row with history.
    EXPECT_EQ(titles(portTileMenu(withHistory, false)), titles(portTileMenu(withHistory, true)));
    // The copied URL uses the forward's local port when there is one (41000, 42000), and otherwise
    // the app's own port (3000).
    EXPECT_EQ(localURLText(withHistory), "http://localhost:41000");
    EXPECT_EQ(localURLText(hosted), "http://localhost:3000");
    EXPECT_EQ(localURLText(StartPageHostedAppRow{app("web", "Notes", 3000), 42000}), "http://localhost:42000");
}

// Leading line breaks are skipped, so the first line with text is kept. CR, LF and U+2028 all end
// a line, so the second case keeps a lone space. Sixty characters pass whole, while 61 become 57
// plus "..." to stay at 60. An accented run counts grapheme clusters and never splits a letter
// from its accent. Empty stays empty, and a message of line breaks alone comes back unchanged.
TEST(StartPageModelTest, AgentErrorSummaryTakesTheFirstLineAndCutsAtGraphemes) {
    const std::string sixty(60, 'x');
    // "e" with a combining acute accent is one user-perceived character of three bytes.
    std::string accented;
    for (int i = 0; i < 70; i++) {
        accented += "e\u0301";
    }
    std::string accented57;
    for (int i = 0; i < 57; i++) {
        accented57 += "e\u0301";
    }
    for (auto [message, summary] : std::vector<std::pair<std::string, std::string>>{
             {"\ng++: error: no such file\nmore", "g++: error: no such file"},
             {"\r\n\u2028 \nrest", " "},
             {sixty, sixty},
             {sixty + "y", std::string(57, 'x') + "..."},
             {accented, accented57 + "..."},
             {"", ""},
             {"\n\n", "\n\n"}}) {
        EXPECT_EQ(agentErrorSummary(message), summary) << message;
    }
}

TEST(StartPageModelTest, BackendTileTextsAndUpdateMarking) {
    // A stopped backend whose remote timestamp (1001) is newer than its local one (1000) is marked
    // for update, while the equal times of the not-installed row add no mark. Error subtitles take
    // the first line and cut anything over 60 characters to 57 plus a single ellipsis character,
    // unlike the agent summary's three dots.
    for (auto [backend, subtitle] : std::vector<std::pair<BrowserSession::AppBackendStatus, std::string>>{
             {status(State::running(12)), "Enabled"},
             {status(State::stopped(), 1000, 1001), "Disabled \u2022 Update available"},
             {status(State::notInstalled(), 1000, 1000), "Not installed"},
             {status(State::installing(), std::nullopt, 5), "Installing"},
             {status(State::error(std::string(100, 'e'))), "Error: " + std::string(57, 'e') + "\u2026"},
             {status(State::error(std::string(60, 'e'))), "Error: " + std::string(60, 'e')},
             {status(State::error("first\nsecond")), "Error: first"}}) {
        EXPECT_EQ(tileSubtitle(backend), subtitle);
    }
}

TEST(StartPageModelTest, BackendMenusFollowStateAndTimestamps) {
    // While starting there is no Start or Stop item and Remove is disabled. Reinstall stays
    // disabled with equal timestamps (5, 5) or none, and becomes an enabled "Install update" when
    // the remote one is newer (5 against 6).
    EXPECT_EQ(titles(backendTileMenu(status(State::starting(), 5, 5))),
              (std::vector<std::string>{"Refresh Status", "View Logs", "-", "Reinstall (disabled)",
                                        "Remove backend (disabled)"}));
    EXPECT_EQ(titles(backendTileMenu(status(State::stopped()))),
              (std::vector<std::string>{"Start", "Refresh Status", "View Logs", "-", "Reinstall (disabled)",
                                        "Remove backend"}));
    EXPECT_EQ(titles(backendTileMenu(status(State::running(3), 5, 6))),
              (std::vector<std::string>{"Stop", "Refresh Status", "View Logs", "-", "Install update",
                                        "Remove backend"}));
    // Failed, not-installed and unknown backends all lead with the install action.
    for (auto state : {State::error("x"), State::notInstalled(), State::unknown()}) {
        EXPECT_EQ(backendTileMenu(status(state)).front().action, "install-backend");
    }
}

TEST(StartPageModelTest, LogsListOrderAndStatusLines) {
    // The agent's entry comes first whatever its place in the input; the others follow by name,
    // with "Beta" ahead of "beta".
    const auto ordered = orderedLogStatuses({{"b2", "Beta", State::stopped(), {}, {}},
                                             {"kestroagent", "kestroagent", State::running(0), {}, {}},
                                             {"a", "alpha", State::stopped(), {}, {}},
                                             {"b1", "beta", State::stopped(), {}, {}}});
    std::vector<std::string> identifiers;
    for (const auto& entry : ordered) {
        identifiers.push_back(entry.identifier);
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"kestroagent", "a", "b2", "b1"}));
    // A pid of 0 is left out of the running text. Errors here take the first line and allow 80
    // characters: 81 are cut to 77 plus an ellipsis, and 80 pass whole.
    for (auto [state, text] : std::vector<std::pair<State, std::string>>{
             {State::running(42), "Running (pid 42)"},
             {State::running(0), "Running"},
             {State::installing(), "Installing\u2026"},
             {State::unknown(), "Status unknown"},
             {State::error(std::string(81, 'e') + "\nx"), "Error: " + std::string(77, 'e') + "\u2026"},
             {State::error(std::string(80, 'e')), "Error: " + std::string(80, 'e')}}) {
        EXPECT_EQ(backendLogStatusText(state), text);
    }
}
