// The web apps that running backends announce through the agent: kept per
// backend, forwarded to local ports on their own, tagged in the port history,
// and stopped again when they go away.

#include "app/session/BrowserSession.h"

#include "platform/values/Base64.h"
#include "shared/sshprotocol/KestroSSHMessageBytes.h"

#include <algorithm>
#include <charconv>

namespace wendar {

namespace {

// Every field between spaces, empty ones kept.
std::vector<std::string> fieldsKeepingEmpty(std::string_view line) {
    // For example, "a  b" gives ["a", "", "b"], a trailing space adds a final empty field, and an
    // empty line gives [""].
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t space = line.find(' ', start);
        fields.emplace_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) {
            return fields;
        }
        start = space + 1;
    }
}

std::optional<int32_t> port(std::string_view text) {
    // from_chars accepts no '+', so one leading '+' is removed here first, and "+-5" is refused.
    // The whole text must parse and fit in int32_t, so "+8080" gives 8080 while "80x" and "" give
    // none.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// Expected form: "APP_ADD <backend> <port> <name|-> <icon|->". Empty fields are kept, so a doubled
// space shifts the later fields. fields[0] is not checked.
void BrowserSession::handleAppAddMessage(const std::string& line) {
    const std::vector<std::string> fields = fieldsKeepingEmpty(line);
    if (fields.size() < 5) {
        log("Malformed APP_ADD message '" + line + "'");
        return;
    }
    const std::string& backend = fields[1];
    const std::optional<int32_t> appPort = port(fields[2]);
    if (!appPort) {
        log("Invalid port in APP_ADD '" + line + "'");
        return;
    }
    HostedWebApp app;
    app.backendIdentifier = backend;
    app.port = *appPort;
    // The default name stays unless the name field decodes from base64 to valid UTF-8.
    app.name = "App on port " + std::to_string(*appPort);
    if (fields[3] != "-") {
        if (std::optional<Bytes> name = base64Decoded(fields[3])) {
            std::string text(name->begin(), name->end());
            if (isValidUtf8(text)) {
                app.name = std::move(text);
            }
        }
    }
    if (fields[4] != "-") {
        // Icon data that fails to decode leaves the app with no icon.
        app.iconData = base64Decoded(fields[4]);
    }
    // Announced apps always live at localhost on their announced port.
    app.endpoint = RemoteEndpoint{"localhost", *appPort};

    auto listed = hostedAppsByBackend_.find(backend);
    // Re-announcing a port the backend already lists replaces the app and bypasses the cap; the
    // cap counts apps across all backends.
    const bool replaces = listed != hostedAppsByBackend_.end() &&
                          std::any_of(listed->second.begin(), listed->second.end(),
                                      [&](const HostedWebApp& existing) { return existing.port == *appPort; });
    size_t hostedAppCount = 0;
    for (const auto& [identifier, list] : hostedAppsByBackend_) {
        hostedAppCount += list.size();
    }
    if (!replaces && hostedAppCount >= maximumHostedApps) {
        log("Ignoring APP_ADD for backend '" + backend + "' port " + std::to_string(*appPort) +
            ": too many web apps");
        return;
    }
    std::vector<HostedWebApp>& apps = hostedAppsByBackend_[backend];
    // The old entry with this port is removed and the new one appended, so a re-announced app
    // moves to the end of its backend's list.
    std::erase_if(apps, [&](const HostedWebApp& existing) { return existing.port == *appPort; });
    apps.push_back(app);

    // The history entry is tagged before its local port is read, so the forward can reuse the port
    // it had before.
    setHistoryBackendIdentifier(app.endpoint, backend);
    const std::optional<int32_t> preferredLocalPort = historyLocalPort(app.endpoint);
    // The task holds only a weak reference and does nothing once the session is gone;
    // autoForwardEndpoint itself skips endpoints already mapped or pending.
    spawn([](std::weak_ptr<BrowserSession> weak, RemoteEndpoint endpoint, std::optional<int32_t> preferred)
              -> Task<void> {
        if (auto self = weak.lock()) {
            co_await self->autoForwardEndpoint(endpoint, preferred, PersistentPortForwardKind::hosted);
        }
    }(weak_from_this(), app.endpoint, preferredLocalPort));
    updateAllStartPages();
    scheduleReloadAfterRestart(backend);
}

void BrowserSession::handleAppRemoveMessage(const std::string& line) {
    // Empty words are dropped here, so unlike APP_ADD, extra spaces are tolerated.
    std::vector<std::string> words = fieldsKeepingEmpty(line);
    std::erase_if(words, [](const std::string& word) { return word.empty(); });
    if (words.size() < 3) {
        log("Malformed APP_REMOVE message '" + line + "'");
        return;
    }
    const std::string& backend = words[1];
    const std::optional<int32_t> appPort = port(words[2]);
    auto apps = hostedAppsByBackend_.find(backend);
    if (!appPort || apps == hostedAppsByBackend_.end()) {
        return;
    }
    // erase_if returns how many apps it removed; zero means this backend had no app on that port,
    // and nothing more is done.
    if (std::erase_if(apps->second, [&](const HostedWebApp& app) { return app.port == *appPort; }) == 0) {
        return;
    }
    // A backend left with no apps is removed from the table entirely.
    if (apps->second.empty()) {
        hostedAppsByBackend_.erase(apps);
    }
    // Rebuilt the same way as in APP_ADD, so it matches the mapped endpoint.
    const RemoteEndpoint endpoint{"localhost", *appPort};
    portForwards_.clearPending(endpoint);
    if (auto mapping = portMappings().find(endpoint); mapping != portMappings().end()) {
        stopPortForwarding(mapping->second);
    }
    updateAllStartPages();
    scheduleReloadAfterRestart(backend);
}

void BrowserSession::handleAppClearMessage(const std::string& identifier) {
    if (auto apps = hostedAppsByBackend_.find(identifier); apps != hostedAppsByBackend_.end()) {
        // The loop runs over a copy of the list; the map entry is erased only after every forward
        // is stopped.
        const std::vector<HostedWebApp> list = apps->second;
        for (const HostedWebApp& app : list) {
            portForwards_.clearPending(app.endpoint);
            if (auto mapping = portMappings().find(app.endpoint); mapping != portMappings().end()) {
                stopPortForwarding(mapping->second);
            }
        }
    }
    // Erasing an absent identifier does nothing, but start pages are refreshed and a reload
    // scheduled either way.
    hostedAppsByBackend_.erase(identifier);
    updateAllStartPages();
    scheduleReloadAfterRestart(identifier);
}

} // namespace wendar
