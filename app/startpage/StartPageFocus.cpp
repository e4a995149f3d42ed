/*
 * Builds the keys by which the start page knows its controls across rebuilds, and picks the key
 * that takes the focus after a rebuild, working only on plain lists of keys.
 */
#include "app/startpage/StartPageFocus.h"

#include <algorithm>

namespace wendar {

namespace StartPageFocus {

namespace {

const std::string backendTilePrefix = "backend ";

bool isAgentKey(const std::string& key) {
    return key == agentBoxKey || key == agentMainButtonKey || key == agentErrorButtonKey;
}

} // namespace

std::string portTileKey(const BrowserSession::RemoteEndpoint& endpoint) {
    return "port " + endpoint.description();
}

std::string backendTileKey(const std::optional<std::string>& identifier) {
    return identifier ? backendTilePrefix + *identifier : "new backend";
}

std::string refreshButtonKey(const std::string& repository) {
    return "refresh " + repository;
}

std::optional<std::string> successor(const std::string& focused, const std::vector<std::string>& before,
                                     const std::vector<std::string>& focusableAfter) {
    auto focusable = [&](const std::string& key) {
        return std::find(focusableAfter.begin(), focusableAfter.end(), key) != focusableAfter.end();
    };
    if (focusable(focused)) {
        return focused;
    }
    if (isAgentKey(focused)) {
        // "Run" became "Building…", which takes no focus, and then "Retry", or
        // left with the box once the agent runs.
        for (const std::string& key : {agentMainButtonKey, agentBoxKey}) {
            if (focusable(key)) {
                return key;
            }
        }
        // With neither agent control left, the first backend tile takes the focus before position
        // is considered.
        auto firstBackend =
            std::find_if(focusableAfter.begin(), focusableAfter.end(),
                         [](const std::string& key) { return key.starts_with(backendTilePrefix); });
        if (firstBackend != focusableAfter.end()) {
            return *firstBackend;
        }
    }
    // A focused key that is absent from before gives none.
    auto at = std::find(before.begin(), before.end(), focused);
    if (at == before.end()) {
        return std::nullopt;
    }
    // Search forward past the old position, then backward from just before it: with before [a, b,
    // c], b focused and gone, and c focusable, c wins; otherwise a.
    auto next = std::find_if(at + 1, before.end(), focusable);
    if (next != before.end()) {
        return *next;
    }
    auto previous = std::find_if(std::make_reverse_iterator(at), before.rend(), focusable);
    if (previous != before.rend()) {
        return *previous;
    }
    return std::nullopt;
}

} // namespace StartPageFocus

} // namespace wendar
