#pragma once

#include "app/session/BrowserSession.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wendar {

// One tile of the Apps grid: a port the session forwards...
struct StartPageActivePortRow {
    std::int32_t local = 0;
    BrowserSession::RemoteEndpoint endpoint;
    std::optional<BrowserSession::PortForwardHistoryEntry> history;
};
// ...or a web app a backend announced, with the local port forwarding it, if any.
struct StartPageHostedAppRow {
    BrowserSession::HostedWebApp app;
    std::optional<std::int32_t> localPort;
};
using StartPagePortRow = std::variant<StartPageActivePortRow, StartPageHostedAppRow>;

// One item of a tile's context menu. An empty title is a separator.
struct StartPageMenuItem {
    std::string title;
    std::string action; // the action's name within the page's action group
    bool enabled = true;
    bool operator==(const StartPageMenuItem&) const = default;
};

// The decisions of the start page and the logs page, kept apart from the widgets:
// which tiles, which texts, which menu items. Plain functions.
namespace StartPageModel {

// App tiles first (grouped by backend, each sorted case-insensitively), each
// endpoint once; then the forwarded ports that serve no announced app.
std::vector<StartPagePortRow> makePortRows(
    const std::vector<BrowserSession::ForwardedPortPair>& forwardedPorts,
    const std::vector<BrowserSession::PortForwardHistoryEntry>& historyEntries,
    const std::map<std::string, std::vector<BrowserSession::HostedWebApp>>& hostedAppsByBackend);

// The endpoint a row stands for (a hosted row: its app's endpoint).
BrowserSession::RemoteEndpoint rowEndpoint(const StartPagePortRow& row);
// The index of the row standing for the endpoint, if it is still on the page.
std::optional<std::size_t> rowIndex(const std::vector<StartPagePortRow>& rows,
                                    const BrowserSession::RemoteEndpoint& endpoint);

// "Port 8080" for the server's own localhost, else "host:port", or ":port".
std::string defaultPortTitle(const std::string& host, std::int32_t port);
// Title and subtitle of a tile (the subtitle may be empty).
std::pair<std::string, std::string> portTileTexts(const StartPagePortRow& row);
// "Stop backend" goes to the agent: it is offered only while the agent is
// connected, since no command reaches the server otherwise.
std::vector<StartPageMenuItem> portTileMenu(const StartPagePortRow& row, bool agentConnected);
// The address "Copy Local URL" copies.
std::string localURLText(const StartPagePortRow& row);

// The first non-empty line of an agent failure, cut to 57 user-perceived
// characters and "..." when it has 61 or more.
std::string agentErrorSummary(const std::string& message);

bool updateAvailable(const BrowserSession::AppBackendStatus& status);
// The status word of a backend tile ("Enabled", "Error: ...").
std::string tileStatusText(const BrowserSession::AppBackendStatus::State& state);
// The tile's second line, with " • Update available" when the installed copy is out of date.
std::string tileSubtitle(const BrowserSession::AppBackendStatus& status);
std::vector<StartPageMenuItem> backendTileMenu(const BrowserSession::AppBackendStatus& status);

// The status line of the logs page's list ("Running (pid 12)").
std::string backendLogStatusText(const BrowserSession::AppBackendStatus::State& state);
// The agent's own entry first, the others by name, case-insensitively and stably.
std::vector<BrowserSession::AppBackendStatus> orderedLogStatuses(
    const std::vector<BrowserSession::AppBackendStatus>& statuses);

// The first `count` user-perceived characters of a UTF-8 text, and how many it has.
std::string prefixOfGraphemes(const std::string& text, std::size_t count);
std::size_t graphemeCount(const std::string& text);

} // namespace StartPageModel

} // namespace wendar
