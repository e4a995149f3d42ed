// The login: SSH configuration, one credential, one login request, and what
// follows an accepted login.

#include "app/session/BrowserSession.h"
#include "app/session/BrowserSessionWindow.h"

#include "app/session/ErrorText.h"
#include "app/session/SSHConfig.h"
#include "platform/values/HomeFolder.h"
#include "platform/values/UnicodeText.h"
#include "platform/ipc/IpcError.h"

#include <charconv>
#include <cstring>
#include <cstdio>
#include <cstdlib>

namespace wendar {

namespace {

// A decimal that fits 32 bits: at least one digit, an optional sign, nothing else.
std::optional<int32_t> parsePort(const std::string& text) {
    // An empty text has no digits to read, so it gives none and the caller keeps its default port.
    if (text.empty()) {
        return std::nullopt;
    }
    // The sign is skipped here and applied after parsing, because from_chars does not accept a
    // leading '+'. A lone sign such as "-" leaves no digits and gives none.
    size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size()) {
        return std::nullopt;
    }
    // Only ASCII digits may follow, so text like "22 " or "0x16" gives none rather than a partial
    // number.
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    // Parsed as 64 bits so that a value just past the 32-bit range still parses and the range
    // check below rejects it. A digit run too long even for 64 bits makes from_chars fail.
    int64_t value = 0;
    const char* begin = text.data() + start;
    auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // Negating before the range check lets "-2147483648" through as INT32_MIN, while "2147483648"
    // is rejected.
    if (text[0] == '-') {
        value = -value;
    }
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

} // namespace

// Maps a path to the bare name of a file directly inside the home folder's .ssh folder, or gives
// none. With home /home/a, "~/.ssh/id_rsa" gives "id_rsa", while "~/.ssh/keys/id" and
// "~/.ssh/id_rsa/" give none because the rebuilt path no longer equals the given one.
std::optional<std::string> BrowserSession::sshFilename(const std::string& forIdentityPath) {
    std::optional<std::string> home = passwordDatabaseHomeDirectory();
    if (!home) {
        return std::nullopt;
    }
    std::string expanded = forIdentityPath;
    // Only "~" and "~/..." are expanded; any other path is compared as given, so a relative path
    // never matches.
    if (expanded.rfind("~/", 0) == 0) {
        expanded = *home + expanded.substr(1);
    } else if (expanded == "~") {
        expanded = *home;
    }
    const std::string sshFolder = *home + "/.ssh/";
    if (expanded.rfind(sshFolder, 0) != 0) {
        return std::nullopt;
    }
    std::string trimmedPath = expanded;
    // Trailing slashes are dropped only to find the last component; the final comparison still
    // uses the untrimmed path.
    while (trimmedPath.size() > 1 && trimmedPath.back() == '/') {
        trimmedPath.pop_back();
    }
    std::string component = trimmedPath.substr(trimmedPath.rfind('/') + 1);
    if (component.empty() || component == "." || component == "..") {
        return std::nullopt;
    }
    if (sshFolder + component != expanded) {
        return std::nullopt;
    }
    return component;
}

// Holding self keeps the session alive across each suspension. Only reading the configuration is
// guarded; errors from authenticating go to the caller.
Task<void> BrowserSession::connect() {
    auto self = shared_from_this();
    std::optional<SSHConfig> config;
    try {
        config = co_await SSHConfig::parse(services_.processes, sshDestination());
    } catch (...) {
        // Any failure of the configuration reader: log in without it.
    }
    if (config) {
        co_await authenticate(*config);
    } else {
        co_await authenticateWithDefaults();
    }
}

void BrowserSession::forgetCredentialPassword() {
    credentialPassword_.reset(); // the secret wipes itself
}

Task<void> BrowserSession::authenticate(const SSHConfig& config) {
    auto self = shared_from_this();
    // A username given for this session wins over the configured one, and a configured user that
    // is empty after trimming gives none.
    std::optional<std::string> user = providedUsername_ ? providedUsername_ : nonEmptyTrimmed(config.user);

    logSession("Connecting to " + sshDestination());
    // When neither source gives a user, the raw configured value is printed, which may be empty.
    std::printf("  Hostname: %s\n  Port: %d\n  User: %s\n", config.hostname.c_str(), config.port,
                user ? user->c_str() : config.user.c_str());
    std::fflush(stdout);

    // Stored before authenticating, so they hold this attempt's values even if the login request
    // throws.
    username_ = user;
    hostname_ = config.hostname;

    switch (authentication_.method) {
    case SavedServer::AuthenticationMethod::automatic: {
        // Automatic needs the identity file the configuration found, and that file must lie
        // directly in ~/.ssh because the key is loaded by file name.
        if (!config.existingIdentityFile) {
            throw BrowserSessionError::identityFileUnavailable();
        }
        std::optional<std::string> filename = sshFilename(*config.existingIdentityFile);
        if (!filename) {
            throw BrowserSessionError::keyFileMissing(*config.existingIdentityFile);
        }
        logSession("Using identity file: " + *config.existingIdentityFile);
        KeyPair keyPair = co_await loadSSHKeyPairViaXPC(*filename);
        co_await sendInitialPrivateKeyRequest(config.hostname, user, config.port, std::move(keyPair), std::nullopt);
        break;
    }
    case SavedServer::AuthenticationMethod::password:
        co_await authenticateWithPassword(config.hostname, user, config.port);
        break;
    case SavedServer::AuthenticationMethod::keyFile:
        co_await authenticateWithKeyFile(config.hostname, user, config.port);
        break;
    }
    // Reached only when the chosen login request returned without throwing.
    completeLogin();
}

Task<void> BrowserSession::authenticateWithDefaults() {
    auto self = shared_from_this();
    std::optional<std::string> user = nonEmptyTrimmed(providedUsername_);

    // A trailing ":digits" in baseHost_ sets the port and is cut from the host. "server:2222"
    // gives server and 2222, while "server:ssh" fails parsing, so the whole text stays the host
    // and the port stays 22.
    int32_t port = 22;
    std::string hostCandidate = baseHost_;
    auto colon = baseHost_.rfind(':');
    if (colon != std::string::npos) {
        if (auto parsed = parsePort(baseHost_.substr(colon + 1))) {
            port = *parsed;
            hostCandidate = baseHost_.substr(0, colon);
        }
    }
    std::string host = trimmingWhitespaceAndNewlines(hostCandidate);
    // An empty host falls back to the text after '@' in originalSSHHost_, or to all of it:
    // "bob@server" gives "server".
    if (host.empty()) {
        auto at = originalSSHHost_.find('@');
        std::string after =
            at == std::string::npos ? std::string() : trimmingWhitespaceAndNewlines(originalSSHHost_.substr(at + 1));
        host = after.empty() ? originalSSHHost_ : after;
    }

    username_ = user;
    hostname_ = host;

    switch (authentication_.method) {
    case SavedServer::AuthenticationMethod::automatic: {
        std::optional<std::string> found;
        // Tried in this order; the first file that exists in ~/.ssh is used.
        for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa"}) {
            if (co_await checkSSHFileExistsViaXPC(name)) {
                found = name;
                break;
            }
        }
        if (!found) {
            throw BrowserSessionError::identityFileUnavailable();
        }
        logSession("Using identity file: ~/.ssh/" + *found);
        KeyPair keyPair = co_await loadSSHKeyPairViaXPC(*found);
        co_await sendInitialPrivateKeyRequest(host, user, port, std::move(keyPair), std::nullopt);
        break;
    }
    case SavedServer::AuthenticationMethod::password:
        co_await authenticateWithPassword(host, user, port);
        break;
    case SavedServer::AuthenticationMethod::keyFile:
        co_await authenticateWithKeyFile(host, user, port);
        break;
    }
    completeLogin();
}

Task<void> BrowserSession::authenticateWithPassword(const std::string& host, const std::optional<std::string>& user,
                                                    int32_t port) {
    // An empty saved password counts as missing.
    if (!credentialPassword_ || credentialPassword_->empty()) {
        throw BrowserSessionError::passwordMissing();
    }
    co_await sendInitialPasswordRequest(host, user, port, SecretText(*credentialPassword_));
}

Task<void> BrowserSession::authenticateWithKeyFile(const std::string& host, const std::optional<std::string>& user,
                                                   int32_t port) {
    // The configured path must be set, must expand to a file directly in ~/.ssh and must exist
    // there. Both failures after expansion report the expanded path.
    std::optional<std::string> configuredPath = nonEmptyTrimmed(authentication_.keyFilePath);
    if (!configuredPath) {
        throw BrowserSessionError::keyPathNotConfigured();
    }
    std::string keyPath = expandingTildeInPath(*configuredPath);
    std::optional<std::string> filename = sshFilename(keyPath);
    if (!filename) {
        throw BrowserSessionError::keyFileMissing(keyPath);
    }
    if (!co_await checkSSHFileExistsViaXPC(*filename)) {
        throw BrowserSessionError::keyFileMissing(keyPath);
    }
    logSession("Using configured identity file: " + keyPath);
    KeyPair keyPair = co_await loadSSHKeyPairViaXPC(*filename);
    std::optional<SecretText> passphrase;
    // A non-empty credential password doubles as the key's passphrase; otherwise the request is
    // sent without one.
    if (credentialPassword_ && !credentialPassword_->empty()) {
        passphrase.emplace(*credentialPassword_);
    }
    co_await sendInitialPrivateKeyRequest(host, user, port, std::move(keyPair), std::move(passphrase));
}

void BrowserSession::completeLogin() {
    logSession("Successfully connected");
    refreshAllBackendStatuses();

    std::weak_ptr<BrowserSession> weakSelf = weak_from_this();
    // The flag makes saved port forwards resume only after the first completed login of this
    // session, even if login completes again.
    if (!hasResumedSavedPortForwards_) {
        hasResumedSavedPortForwards_ = true;
        // The spawned tasks hold only a weak reference, so they neither keep the session alive nor
        // act after it is gone.
        spawn([](std::weak_ptr<BrowserSession> weak) -> Task<void> {
            if (auto self = weak.lock()) {
                co_await self->resumeSavedPortForwards();
            }
        }(weakSelf));
    }

    spawn([](std::weak_ptr<BrowserSession> weak) -> Task<void> {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        std::optional<KestroAgentState> next;
        try {
            if (co_await self->checkAgentRunning()) {
                // The state says connected only once the channel is really open.
                self->connectRunningAgent();
                co_return;
            } else {
                next = KestroAgentState::notInstalled();
            }
        } catch (...) {
            self->log("kestroagent check failed: " + describeError(std::current_exception()));
            next = KestroAgentState::notInstalled();
        }
        // Reached only on the two notInstalled paths; the running-agent path returns before this.
        self->setKestroAgentState(*next);
    }(weakSelf));
}

// Stores the state first, then notifies in a fixed order: agentStateDidChange, each live window,
// and last the optional callback. All of them are given the stored value.
void BrowserSession::setKestroAgentState(KestroAgentState state) {
    kestroAgentState_ = std::move(state);
    agentStateDidChange();
    for (const auto& controller : liveWindows()) {
        controller->kestroAgentStateDidChange(kestroAgentState_);
    }
    if (onKestroAgentStateChanged) {
        onKestroAgentStateChanged(kestroAgentState_);
    }
}

} // namespace wendar
