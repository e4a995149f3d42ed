/*
 * Derives, without widgets, what the start page shows from session data. It merges hosted apps,
 * forwarded ports and port history into one ordered list of tile rows, and derives each tile's
 * texts, menu and local URL, each backend's status words and menu, the log view's order, and a
 * one-line agent error. Texts are cut at grapheme boundaries, so a cut never splits a character or
 * an emoji sequence.
 */
#include "app/startpage/StartPageModel.h"

#include "platform/values/UnicodeText.h"

#include <glib.h>

#include <algorithm>
#include <set>

namespace wendar::StartPageModel {

namespace {

using State = BrowserSession::AppBackendStatus::State;

std::string firstLine(const std::string& message) { return message.substr(0, message.find('\n')); }

// "Error: " and the first line of the message, cut to an ellipsis past maxGraphemes.
std::string errorStatusText(const State& state, std::size_t maxGraphemes) {
    // A line over maxGraphemes keeps maxGraphemes - 3 graphemes and one ellipsis: with 60, a
    // 70-grapheme line becomes 57 graphemes and "…".
    const std::string line = firstLine(state.message());
    return "Error: " +
           (graphemeCount(line) > maxGraphemes ? prefixOfGraphemes(line, maxGraphemes - 3) + "\u2026" : line);
}

// While one of these operations runs, backendTileMenu disables reinstalling and removal.
bool isBusy(const State& state) {
    switch (state.stateCase()) {
    case State::Case::installing:
    case State::Case::starting:
    case State::Case::stopping:
    case State::Case::removing:
        return true;
    default:
        return false;
    }
}

} // namespace

// The boundary list holds one more offset than there are graphemes.
std::size_t graphemeCount(const std::string& text) { return graphemeBoundaries(text).size() - 1; }

// For "a😀b", with boundaries 0, 1, 5 and 6, count 2 gives "a😀"; a count of 3 or more returns the
// whole text.
std::string prefixOfGraphemes(const std::string& text, std::size_t count) {
    const auto boundaries = graphemeBoundaries(text);
    if (count + 1 >= boundaries.size()) {
        return text;
    }
    return text.substr(0, boundaries[count]);
}

// Rows are made in two passes. Hosted apps come first, grouped by backend identifier and sorted by
// name, both in localized case-insensitive order. Forwarded ports follow in their given order. An
// endpoint already seen is skipped, so a forwarded port that serves a hosted app appears once, as
// that app.
std::vector<StartPagePortRow> makePortRows(
    const std::vector<BrowserSession::ForwardedPortPair>& forwardedPorts,
    const std::vector<BrowserSession::PortForwardHistoryEntry>& historyEntries,
    const std::map<std::string, std::vector<BrowserSession::HostedWebApp>>& hostedAppsByBackend) {
    std::map<BrowserSession::RemoteEndpoint, BrowserSession::PortForwardHistoryEntry> historyByEndpoint;
    for (const auto& entry : historyEntries) {
        historyByEndpoint.insert_or_assign(entry.endpoint, entry);
    }
    std::map<BrowserSession::RemoteEndpoint, std::int32_t> localPortByEndpoint;
    // When several forwards share a remote endpoint, emplace keeps the first local port.
    for (const auto& pair : forwardedPorts) {
        localPortByEndpoint.emplace(pair.remote, pair.local);
    }
    // The groups are copied out of the map so they can be re-sorted; the map's key order is byte
    // order, not localized order.
    std::vector<std::pair<std::string, std::vector<BrowserSession::HostedWebApp>>> groups(hostedAppsByBackend.begin(),
                                                                                       hostedAppsByBackend.end());
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return localizedCaseInsensitiveCompare(a.first, b.first) < 0; });

    std::vector<StartPagePortRow> rows;
    std::set<BrowserSession::RemoteEndpoint> seen;
    for (auto& [identifier, apps] : groups) {
        std::stable_sort(apps.begin(), apps.end(),
                         [](const auto& a, const auto& b) { return localizedCaseInsensitiveCompare(a.name, b.name) < 0; });
        for (const auto& app : apps) {
            if (!seen.insert(app.endpoint).second) {
                continue;
            }
            auto local = localPortByEndpoint.find(app.endpoint);
            rows.push_back(StartPageHostedAppRow{
                app, local == localPortByEndpoint.end() ? std::nullopt : std::optional(local->second)});
        }
    }
    for (const auto& pair : forwardedPorts) {
        if (!seen.insert(pair.remote).second) {
            continue;
        }
        auto history = historyByEndpoint.find(pair.remote);
        rows.push_back(StartPageActivePortRow{
            pair.local, pair.remote,
            history == historyByEndpoint.end() ? std::nullopt : std::optional(history->second)});
    }
    return rows;
}

BrowserSession::RemoteEndpoint rowEndpoint(const StartPagePortRow& row) {
    if (const auto* active = std::get_if<StartPageActivePortRow>(&row)) {
        return active->endpoint;
    }
    return std::get<StartPageHostedAppRow>(row).app.endpoint;
}

std::optional<std::size_t> rowIndex(const std::vector<StartPagePortRow>& rows,
                                    const BrowserSession::RemoteEndpoint& endpoint) {
    for (std::size_t i = 0; i < rows.size(); i++) {
        if (rowEndpoint(rows[i]) == endpoint) {
            return i;
        }
    }
    return std::nullopt;
}

std::string defaultPortTitle(const std::string& host, std::int32_t port) {
    const std::string lower = lowercased(host);
    if (lower == "localhost" || lower == "127.0.0.1" || lower.starts_with("127.")) {
        return "Port " + std::to_string(port);
    }
    if (!host.empty()) {
        return host + ":" + std::to_string(port);
    }
    return ":" + std::to_string(port);
}

// A hosted app shows its name over the port title, and a port with a history title shows that
// title over it. Otherwise the port title stands alone, with an empty subtitle that the tile
// hides.
std::pair<std::string, std::string> portTileTexts(const StartPagePortRow& row) {
    if (const auto* hosted = std::get_if<StartPageHostedAppRow>(&row)) {
        return {hosted->app.name, defaultPortTitle(hosted->app.endpoint.host, hosted->app.endpoint.port)};
    }
    const auto& active = std::get<StartPageActivePortRow>(row);
    const std::string portTitle = defaultPortTitle(active.endpoint.host, active.endpoint.port);
    if (active.history) {
        if (auto title = active.history->displayTitle()) {
            return {*title, portTitle};
        }
    }
    return {portTitle, ""};
}

// Rename and Forget need a history entry. For a hosted app, only "Stop backend" depends on the
// agent being connected.
std::vector<StartPageMenuItem> portTileMenu(const StartPagePortRow& row, bool agentConnected) {
    const StartPageMenuItem open{"Open", "open-port"};
    const StartPageMenuItem copy{"Copy Local URL", "copy-link"};
    const StartPageMenuItem browser{"Open in Default Browser", "launch-in-browser"};
    if (std::holds_alternative<StartPageHostedAppRow>(row)) {
        return {open, copy, browser, {}, {"Stop backend", "stop-hosted-backend", agentConnected}};
    }
    if (std::get<StartPageActivePortRow>(row).history) {
        return {open, {"Rename", "rename-port"}, copy, browser, {}, {"Forget", "forget-port"}};
    }
    return {open, copy, browser};
}

std::string localURLText(const StartPagePortRow& row) {
    if (const auto* active = std::get_if<StartPageActivePortRow>(&row)) {
        return "http://localhost:" + std::to_string(active->local);
    }
    const auto& hosted = std::get<StartPageHostedAppRow>(row);
    if (hosted.localPort) {
        return "http://localhost:" + std::to_string(*hosted.localPort);
    }
    return "http://" + hosted.app.endpoint.host + ":" + std::to_string(hosted.app.endpoint.port);
}

// Takes the first non-empty line. A line of 61 graphemes or more keeps 57 and gains "...", 60 in
// all.
std::string agentErrorSummary(const std::string& message) {
    // Lines end at any Unicode line separator.
    std::vector<std::string> pieces{""};
    const char* position = message.c_str();
    const char* end = position + message.size();
    // Invalid UTF-8 is walked byte by byte, each byte read as a code point, so bytes 0x0A to 0x0D
    // and 0x85 still split it.
    const bool valid = g_utf8_validate(message.c_str(), static_cast<gssize>(message.size()), nullptr);
    while (position < end) {
        const char* next = valid ? g_utf8_next_char(position) : position + 1;
        const gunichar character = valid ? g_utf8_get_char(position) : static_cast<unsigned char>(*position);
        // CRLF counts as two breaks with an empty piece between them, which the search below
        // skips. A message of separators only is kept whole.
        if ((character >= 0x0A && character <= 0x0D) || character == 0x85 || character == 0x2028 ||
            character == 0x2029) {
            pieces.emplace_back();
        } else {
            pieces.back().append(position, next);
        }
        position = next;
    }
    std::string line = message;
    for (const auto& piece : pieces) {
        if (!piece.empty()) {
            line = piece;
            break;
        }
    }
    if (graphemeCount(line) >= 61) {
        return prefixOfGraphemes(line, 57) + "...";
    }
    return line;
}

// Both timestamps must be known; a difference in either direction counts.
bool updateAvailable(const BrowserSession::AppBackendStatus& status) {
    return status.localRepositoryTimestampMillis && status.remoteRepositoryTimestampMillis &&
           *status.localRepositoryTimestampMillis != *status.remoteRepositoryTimestampMillis;
}

std::string tileStatusText(const State& state) {
    switch (state.stateCase()) {
    case State::Case::running: return "Enabled";
    case State::Case::stopped: return "Disabled";
    case State::Case::notInstalled: return "Not installed";
    case State::Case::installing: return "Installing";
    case State::Case::unknown: return "Unknown";
    case State::Case::starting: return "Starting";
    case State::Case::stopping: return "Stopping";
    case State::Case::removing: return "Removing";
    case State::Case::error: return errorStatusText(state, 60);
    }
    return "";
}

std::string tileSubtitle(const BrowserSession::AppBackendStatus& status) {
    const std::string word = tileStatusText(status.state);
    if (!updateAvailable(status)) {
        return word;
    }
    // For example "Enabled • Update available"; an empty status word leaves the note alone.
    return word.empty() ? "Update available" : word + " \u2022 Update available";
}

// The first item follows the state: Stop when running, Install after an error or when not
// installed or unknown, Start when stopped, and none while busy.
std::vector<StartPageMenuItem> backendTileMenu(const BrowserSession::AppBackendStatus& status) {
    std::vector<StartPageMenuItem> items;
    switch (status.state.stateCase()) {
    case State::Case::running: items.push_back({"Stop", "stop-backend"}); break;
    case State::Case::error:
    case State::Case::notInstalled:
    case State::Case::unknown: items.push_back({"Install", "install-backend"}); break;
    case State::Case::stopped: items.push_back({"Start", "start-backend"}); break;
    default: break;
    }
    const bool busy = isBusy(status.state);
    items.push_back({"Refresh Status", "refresh-backend-status"});
    items.push_back({"View Logs", "view-backend-logs"});
    items.push_back({});
    // Reinstalling also needs the local repository's timestamp.
    items.push_back({updateAvailable(status) ? "Install update" : "Reinstall", "update-backend",
                     status.localRepositoryTimestampMillis.has_value() && !busy});
    items.push_back({"Remove backend", "remove-backend", !busy});
    return items;
}

// The log view's words show the pid of a running backend when it is positive, and cut an error's
// first line at 80 graphemes.
std::string backendLogStatusText(const State& state) {
    switch (state.stateCase()) {
    case State::Case::running:
        return state.pid() > 0 ? "Running (pid " + std::to_string(state.pid()) + ")" : "Running";
    case State::Case::stopped: return "Stopped";
    case State::Case::notInstalled: return "Not installed";
    case State::Case::installing: return "Installing\u2026";
    case State::Case::unknown: return "Status unknown";
    case State::Case::starting: return "Starting\u2026";
    case State::Case::stopping: return "Stopping\u2026";
    case State::Case::removing: return "Removing\u2026";
    case State::Case::error: return errorStatusText(state, 80);
    }
    return "";
}

// The backend identified as "kestroagent" leads, and the rest follow by display name; the stable
// sort keeps equal names in their given order.
std::vector<BrowserSession::AppBackendStatus> orderedLogStatuses(
    const std::vector<BrowserSession::AppBackendStatus>& statuses) {
    std::vector<BrowserSession::AppBackendStatus> agent;
    std::vector<BrowserSession::AppBackendStatus> others;
    for (const auto& status : statuses) {
        (status.identifier == "kestroagent" ? agent : others).push_back(status);
    }
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
        return localizedCaseInsensitiveCompare(a.displayName, b.displayName) < 0;
    });
    agent.insert(agent.end(), others.begin(), others.end());
    return agent;
}

} // namespace wendar::StartPageModel
