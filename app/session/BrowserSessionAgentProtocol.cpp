// The agent's byte stream: its 4-byte protocol version header, then UTF-8 text
// lines, each handed to the handler of its keyword.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"
#include "shared/sshprotocol/KestroSSHMessageBytes.h"
#include "platform/values/Base64.h"
#include "platform/values/UnicodeText.h"

#include <limits>
#include <string_view>

namespace wendar {

namespace {

constexpr uint32_t supportedProtocolVersion = 2;
constexpr uint32_t expectedAgentVersion = 2;
// Header values above this are not a version at all (text where the header should be).
constexpr uint32_t largestPlausibleProtocolVersion = 1000;
// The longest line the session keeps waiting for. The agent's longest lines carry a log
// tail of up to 16 MiB in base64 (about 22 MiB); anything longer is dropped unread.
constexpr size_t maximumAgentLineBytes = 32u << 20;

bool hasPrefix(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The line split at every space, runs of spaces collapsed: no word is empty.
std::vector<std::string> wordList(std::string_view line) {
    std::vector<std::string> words;
    size_t position = 0;
    while (position < line.size()) {
        size_t end = line.find(' ', position);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        if (end > position) {
            words.emplace_back(line.substr(position, end - position));
        }
        position = end + 1;
    }
    return words;
}

// The line split at its first `splits` spaces, empty fields kept; the last field
// is the rest of the line, spaces included.
std::vector<std::string> fieldList(std::string_view line, size_t splits) {
    std::vector<std::string> fields;
    size_t position = 0;
    while (fields.size() < splits) {
        size_t space = line.find(' ', position);
        if (space == std::string_view::npos) {
            break;
        }
        fields.emplace_back(line.substr(position, space - position));
        position = space + 1;
    }
    fields.emplace_back(line.substr(position));
    return fields;
}

// Decimal with an optional leading "+" or "-", nothing else, and within T.
template <typename T> std::optional<T> decimalNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned long long magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        unsigned digit = unsigned(c - '0');
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if constexpr (std::numeric_limits<T>::is_signed) {
            // The magnitude of the type's minimum, computed without overflow.
            const auto limit = static_cast<unsigned long long>(-(std::numeric_limits<T>::min() + 1)) + 1;
            if (magnitude > limit) {
                return std::nullopt;
            }
            return magnitude == 0 ? T(0) : static_cast<T>(-static_cast<long long>(magnitude - 1) - 1);
        } else {
            // "-0" is zero; any other negative number does not fit.
            return magnitude == 0 ? std::optional<T>(T(0)) : std::nullopt;
        }
    }
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(magnitude);
}

// The text of a Base64 value whose bytes are UTF-8; none otherwise.
std::optional<std::string> base64Text(std::string_view value) {
    std::optional<Bytes> bytes = base64Decoded(value);
    if (!bytes) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}

} // namespace

void BrowserSession::receiveAgentData(const std::vector<uint8_t>& bytes) {
    if (kestroAgentProtocolTooNew_) {
        // An agent of a newer protocol: its bytes mean nothing to us, and reading
        // them as a new header would take them for garbage and rebuild over it.
        return;
    }
    size_t offset = 0;
    if (!kestroAgentVersionValidated_) {
        while (kestroAgentVersionBuffer_.size() < 4 && offset < bytes.size()) {
            kestroAgentVersionBuffer_.push_back(bytes[offset++]);
        }
        if (kestroAgentVersionBuffer_.size() < 4) {
            return;
        }
        const uint32_t version = (uint32_t(kestroAgentVersionBuffer_[0]) << 24) |
                                 (uint32_t(kestroAgentVersionBuffer_[1]) << 16) |
                                 (uint32_t(kestroAgentVersionBuffer_[2]) << 8) | uint32_t(kestroAgentVersionBuffer_[3]);
        const std::string v = std::to_string(version);
        log("kestroagent protocol version " + v);
        if (version > largestPlausibleProtocolVersion) {
            // The header stays unaccepted, so every later chunk of this channel ends here too.
            log("kestroagent protocol version " + v + " appears to be garbage data, triggering auto-update");
            startAgentAutoUpdate();
            return;
        }
        if (version > supportedProtocolVersion) {
            log("kestroagent version " + v + " is newer than supported (2)");
            showAgentProtocolTooNewAlert(version);
            resetAgentProtocolState();
            kestroAgentProtocolTooNew_ = true;
            kestroAgentConnectedAnnouncementPending_ = false;
            // Not connected for the pages, so no command of our protocol reaches it.
            setKestroAgentState(KestroAgentState::error(
                "The remote kestroagent (protocol version " + v +
                ") is newer than this version of Wendar supports (up to version 2)."));
            return;
        }
        kestroAgentVersionValidated_ = true;
        if (version == supportedProtocolVersion) {
            sendVersionQuery();
        } else {
            log("kestroagent protocol version " + v + " is older than 2, triggering auto-update");
            startAgentAutoUpdate();
        }
        if (kestroAgentConnectedAnnouncementPending_) {
            announceAgentConnectedOnceOpen();
        }
    }

    std::string_view incoming(reinterpret_cast<const char*>(bytes.data()) + offset, bytes.size() - offset);
    if (kestroAgentSkippingLongLine_) {
        // The rest of a line that was too long: nothing of it is kept.
        const size_t lineFeed = incoming.find('\n');
        if (lineFeed == std::string_view::npos) {
            return;
        }
        incoming.remove_prefix(lineFeed + 1);
        kestroAgentSkippingLongLine_ = false;
    }

    // Split at the line-feed byte first and decode each whole line, so that a
    // character split across two chunks arrives intact.
    const size_t unfinished = kestroAgentBuffer_.size();
    kestroAgentBuffer_.append(incoming);
    // Only the new bytes can hold a line feed: a long line costs no rescans.
    const size_t found = std::string_view(kestroAgentBuffer_).substr(unfinished).rfind('\n');
    if (found == std::string_view::npos) {
        dropAgentLineIfTooLong();
        return;
    }
    const size_t lastLineFeed = unfinished + found;
    std::string complete = kestroAgentBuffer_.substr(0, lastLineFeed + 1);
    kestroAgentBuffer_.erase(0, lastLineFeed + 1);
    dropAgentLineIfTooLong();
    size_t start = 0;
    while (start < complete.size()) {
        const size_t end = complete.find('\n', start);
        std::string line = complete.substr(start, end - start);
        start = end + 1;
        if (!isValidUtf8(line)) {
            log("Received non-UTF8 kestroagent data");
            continue;
        }
        handleAgentLine(line);
    }
}

// A line without end (a broken or hostile server) must not grow the session without a
// bound: it is dropped, and reading goes on after its line feed, so the channel stays
// usable for the lines that follow.
void BrowserSession::dropAgentLineIfTooLong() {
    if (kestroAgentBuffer_.size() <= maximumAgentLineBytes) {
        return;
    }
    log("Dropped a kestroagent line longer than " + std::to_string(maximumAgentLineBytes) + " bytes");
    std::string().swap(kestroAgentBuffer_);
    kestroAgentSkippingLongLine_ = true;
}

void BrowserSession::sendVersionQuery() {
    const std::string query = "VERSION\n";
    std::weak_ptr<BrowserSession> weakSelf = weak_from_this();
    sendInTask(
        KestroSSHClientMessage::KestroAgentData{std::vector<uint8_t>(query.begin(), query.end())},
        [weakSelf] {
            if (auto self = weakSelf.lock()) {
                self->log("sent VERSION query");
            }
        },
        [weakSelf](std::exception_ptr error) {
            if (auto self = weakSelf.lock()) {
                self->log("failed to send VERSION query: " + describeError(error));
            }
        });
}

void BrowserSession::handleAgentLine(const std::string& rawLine) {
    const std::string line = trimmingWhitespaceAndNewlines(rawLine);
    if (line.empty()) {
        return;
    }

    if (hasPrefix(line, "STATE ")) {
        const std::vector<std::string> words = wordList(line);
        if (words.size() < 3) {
            log("Malformed STATE message '" + line + "'");
            return;
        }
        const std::string& identifier = words[1];
        const std::string& token = words[2];
        int32_t pid = 0;
        std::optional<int64_t> repositoryTimestamp;
        for (size_t index = 3; index < words.size(); ++index) {
            const std::string& option = words[index];
            if (hasPrefix(option, "pid=")) {
                if (auto value = decimalNumber<int32_t>(std::string_view(option).substr(4))) {
                    pid = *value;
                }
            } else if (hasPrefix(option, "repo_ts=")) {
                if (auto value = decimalNumber<int64_t>(std::string_view(option).substr(8))) {
                    repositoryTimestamp = *value;
                }
            }
        }
        if (token == "RUNNING") {
            updateBackendStatus(identifier, AppBackendStatus::State::running(pid), repositoryTimestamp);
        } else if (token == "STOPPED") {
            updateBackendStatus(identifier, AppBackendStatus::State::stopped(), repositoryTimestamp);
        } else if (token == "NOT_INSTALLED") {
            updateBackendStatus(identifier, AppBackendStatus::State::notInstalled(), std::nullopt);
        } else {
            log("Unknown state token '" + token + "' in kestroagent message '" + line + "'");
        }
    } else if (hasPrefix(line, "INSTALL_OK ")) {
        const std::string identifier = line.substr(std::string_view("INSTALL_OK ").size());
        updateBackendStatus(identifier, AppBackendStatus::State::stopped(), std::nullopt);
        if (pendingBackendAutoRestartAfterInstall_.erase(identifier) > 0) {
            startBackend(identifier);
        }
    } else if (hasPrefix(line, "INSTALL_ERROR ")) {
        const std::vector<std::string> fields = fieldList(line, 2);
        const std::string& identifier = fields[1];
        const std::string messagePart = fields.size() > 2 ? fields[2] : std::string();
        std::string message = "Install failed";
        if (!messagePart.empty()) {
            message = base64Text(messagePart).value_or(messagePart);
        }
        pendingBackendAutoRestartAfterInstall_.erase(identifier);
        backendsNeedingReloadAfterRestart_.erase(identifier);
        pendingReloadEndpointsByBackend_.erase(identifier);
        updateBackendStatus(identifier, AppBackendStatus::State::error(message), std::nullopt);
        showBackendInstallFailedAlert(identifier, message);
    } else if (hasPrefix(line, "ERROR ")) {
        const std::vector<std::string> fields = fieldList(line, 2);
        const std::string& identifier = fields[1];
        if (identifier.empty()) {
            log("ERROR message missing identifier '" + line + "'");
            return;
        }
        const std::string message = fields.size() > 2 ? fields[2] : std::string("Unknown error");
        updateBackendStatus(identifier, AppBackendStatus::State::error(message), std::nullopt);
        showBackendStartFailedAlert(identifier, message);
    } else if (hasPrefix(line, "LOGS_ERROR ")) {
        handleLogsErrorMessage(line);
    } else if (hasPrefix(line, "LOGS_APPEND ")) {
        handleLogsAppendMessage(line);
    } else if (hasPrefix(line, "LOGS_RESET ")) {
        handleLogsResetMessage(line);
    } else if (hasPrefix(line, "LOGS ")) {
        handleLogsMessage(line);
    } else if (hasPrefix(line, "APP_ADD ")) {
        handleAppAddMessage(line);
    } else if (hasPrefix(line, "APP_REMOVE ")) {
        handleAppRemoveMessage(line);
    } else if (hasPrefix(line, "APP_CLEAR ")) {
        handleAppClearMessage(line.substr(std::string_view("APP_CLEAR ").size()));
    } else if (hasPrefix(line, "AGENT_VERSION ")) {
        handleAgentVersion(line);
    } else {
        log("Unrecognized kestroagent message '" + line + "'");
    }
}

void BrowserSession::handleAgentVersion(const std::string& line) {
    const std::vector<std::string> words = wordList(line);
    std::optional<uint32_t> version;
    if (words.size() >= 2) {
        version = decimalNumber<uint32_t>(words[1]);
    }
    if (!version) {
        log("Malformed AGENT_VERSION message '" + line + "'");
        return;
    }
    const std::string n = std::to_string(*version);
    log("kestroagent version " + n + " (expected 2)");
    if (*version < expectedAgentVersion) {
        log("kestroagent version " + n + " is older than expected (2), triggering auto-update");
        startAgentAutoUpdate();
    }
}

} // namespace wendar
